// Session rows and their status, background tasks and shown commands.
#include <algorithm>

#include "engine/sessions/engine.h"
#include "engine/sessions/internal/sessions_log.h"

namespace quarn::engine::sessions {

using internal::sessions_log;
using proto::SessionStatus;

namespace {

constexpr std::int64_t kTouchEveryMs = 25'000;

bool active(SessionStatus s) { return s == SessionStatus::kWorking || s == SessionStatus::kAwaitingInput; }

}  // namespace

proto::Session Inner::republish_locked(Rows& rows, const proto::Session& changed) {
  auto list = std::make_shared<std::vector<proto::Session>>();
  list->reserve(rows.rows.size());
  for (const auto& [id, row] : rows.rows) list->push_back(row);  // already in byte order
  rows.tx.send(std::move(list));
  return changed;
}

void Inner::record_row(const proto::Session& row) {
  if (activity_sessions_.is_set()) return;
  if (auto ws = workspace()) ws->record_session(row);
}

void Inner::set_status_with_completion(std::string_view chat, SessionStatus status, bool new_turn,
                                       std::optional<std::string> completion,
                                       std::optional<proto::DoneStatus> outcome) {
  const base::UtcTime now = clock_->now();
  SessionStatus previous = status;
  proto::Session copy = sessions_.with([&](Rows& rows) {
    auto it = rows.rows.find(chat);
    if (it == rows.rows.end()) {
      proto::Session row;
      row.chat_id = std::string(chat);
      row.device_id = device_id;
      row.status = status;
      row.updated_at = now;
      it = rows.rows.emplace(std::string(chat), std::move(row)).first;
    } else {
      previous = it->second.status;
    }
    proto::Session& row = it->second;
    const bool was_active = active(previous);
    if (status != SessionStatus::kIdle) row.waiting.reset();
    if (completion) row.last_completed_turn = std::move(completion);
    row.status = status;
    switch (status) {
      case SessionStatus::kIdle:
        if (outcome) row.last_turn_outcome = proto::NativeTurnOutcome{*outcome, now};
        row.started_at.reset();
        break;
      case SessionStatus::kWorking:
        if (outcome) {
          row.last_turn_outcome = proto::NativeTurnOutcome{*outcome, now};
          if (new_turn || !was_active) row.started_at = now;
        } else if (new_turn || !was_active) {
          row.last_turn_outcome.reset();
          row.started_at = now;
        }
        break;
      case SessionStatus::kAwaitingInput:
        if (outcome) row.last_turn_outcome = proto::NativeTurnOutcome{*outcome, now};
        break;
      case SessionStatus::kErrored:
        row.last_turn_outcome = proto::NativeTurnOutcome{outcome.value_or(proto::DoneStatus::kErrored), now};
        row.started_at.reset();
        break;
    }
    row.updated_at = now;
    return republish_locked(rows, row);
  });
  record_row(copy);
  const bool wakes = status == SessionStatus::kAwaitingInput || status == SessionStatus::kErrored;
  if (wakes && status != previous) {
    if (auto ws = workspace()) {
      if (auto woke = ws->wake_chat(chat, now); !woke) {
        sessions_log()->warn(log::event("couldn't wake a sleeping chat", {{"chat", chat}, {"error", woke.error()}}));
      }
    }
  }
}

void Inner::set_waiting(std::string_view chat, std::optional<proto::SessionWaiting> waiting) {
  const base::UtcTime now = clock_->now();
  auto copy = sessions_.with([&](Rows& rows) -> std::optional<proto::Session> {
    auto it = rows.rows.find(chat);
    if (it == rows.rows.end() || it->second.waiting == waiting) return std::nullopt;
    it->second.waiting = std::move(waiting);
    it->second.updated_at = now;
    return republish_locked(rows, it->second);
  });
  if (copy) record_row(*copy);
}

void Inner::touch_session(std::string_view chat) {
  const base::UtcTime now = clock_->now();
  auto copy = sessions_.with([&](Rows& rows) -> std::optional<proto::Session> {
    auto it = rows.rows.find(chat);
    if (it == rows.rows.end()) return std::nullopt;
    proto::Session& row = it->second;
    const bool busy = active(row.status) || row.running_subagents > 0 || !row.background_tasks.empty() ||
                      row.waiting.has_value();
    if (!busy) return std::nullopt;
    if (row.updated_at > now) return std::nullopt;
    // Whole nanoseconds, so 24.999 s never rounds up to the threshold.
    const std::int64_t elapsed_ns = (now.seconds - row.updated_at.seconds) * 1'000'000'000 +
                                    (static_cast<std::int64_t>(now.nanos) - row.updated_at.nanos);
    if (elapsed_ns < kTouchEveryMs * 1'000'000) return std::nullopt;
    row.updated_at = now;
    return republish_locked(rows, row);
  });
  if (copy) record_row(*copy);
}

void Inner::set_running_subagents(std::string_view chat, std::uint32_t count) {
  const base::UtcTime now = clock_->now();
  auto copy = sessions_.with([&](Rows& rows) -> std::optional<proto::Session> {
    auto it = rows.rows.find(chat);
    if (it == rows.rows.end() || it->second.running_subagents == count) return std::nullopt;
    it->second.running_subagents = count;
    it->second.updated_at = now;
    return republish_locked(rows, it->second);
  });
  if (copy) record_row(*copy);
}

void Inner::set_background_tasks(std::string_view chat, std::vector<proto::BackgroundTask> tasks) {
  background_tasks.with([&](ChatMap<std::vector<proto::BackgroundTask>>& m) {
    if (tasks.empty()) {
      if (auto it = m.find(chat); it != m.end()) m.erase(it);
      return;
    }
    auto it = m.find(chat);
    if (it == m.end()) {
      m.emplace(std::string(chat), std::move(tasks));
    } else {
      it->second = std::move(tasks);
    }
  });
  publish_background_tasks(chat);
}

void Inner::publish_background_tasks(std::string_view chat) {
  auto merged = background_tasks.with([&](const ChatMap<std::vector<proto::BackgroundTask>>& m) {
    auto it = m.find(chat);
    return it == m.end() ? std::vector<proto::BackgroundTask>{} : it->second;
  });
  shown_commands.with([&](const ChatMap<std::vector<ShownCommand>>& m) {
    auto it = m.find(chat);
    if (it == m.end()) return;
    for (const ShownCommand& c : it->second)
      merged.push_back(proto::BackgroundTask{c.task_id, c.command, c.description, c.started_at});
  });
  const base::UtcTime now = clock_->now();
  auto copy = sessions_.with([&](Rows& rows) -> std::optional<proto::Session> {
    auto it = rows.rows.find(chat);
    if (it == rows.rows.end() || it->second.background_tasks == merged) return std::nullopt;
    it->second.background_tasks = std::move(merged);
    it->second.updated_at = now;
    return republish_locked(rows, it->second);
  });
  if (copy) record_row(*copy);
}

void SessionsEngine::show_command(std::string_view chat, ShownCommand command) const {
  inner_->shown_commands.with([&](ChatMap<std::vector<ShownCommand>>& m) {
    auto it = m.find(chat);
    if (it == m.end()) it = m.emplace(std::string(chat), std::vector<ShownCommand>{}).first;
    it->second.push_back(std::move(command));
  });
  inner_->publish_background_tasks(chat);
}

void SessionsEngine::hide_command(std::string_view chat, std::string_view task_id) const {
  using Key = std::pair<std::string, std::optional<std::string>>;
  auto key = inner_->shown_commands.with([&](const ChatMap<std::vector<ShownCommand>>& m) -> std::optional<Key> {
    auto it = m.find(chat);
    if (it == m.end()) return std::nullopt;
    for (const ShownCommand& c : it->second)
      if (c.task_id == task_id) return Key{c.command_id, c.device};
    return std::nullopt;
  });
  if (!key) return;
  const bool changed = inner_->shown_commands.with([&](ChatMap<std::vector<ShownCommand>>& m) {
    auto it = m.find(chat);
    if (it == m.end()) return false;
    const std::size_t before = it->second.size();
    std::erase_if(it->second,
                  [&](const ShownCommand& c) { return c.command_id == key->first && c.device == key->second; });
    const bool removed = it->second.size() != before;
    if (it->second.empty()) m.erase(it);
    return removed;
  });
  if (changed) inner_->publish_background_tasks(chat);
}

std::size_t SessionsEngine::shown_commands_on(std::string_view chat, const std::optional<std::string>& device) const {
  return inner_->shown_commands.with([&](const ChatMap<std::vector<ShownCommand>>& m) -> std::size_t {
    auto it = m.find(chat);
    if (it == m.end()) return 0;
    return static_cast<std::size_t>(
        std::ranges::count_if(it->second, [&](const ShownCommand& c) { return c.device == device; }));
  });
}

}  // namespace quarn::engine::sessions
