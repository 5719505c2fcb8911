// The session-activity projection and its task.
#include "engine/sessions/session_activity.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <set>

#include "rt/select.h"
#include "rt/task.h"
#include "rt/time.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarn::engine::sessions {

namespace {

constexpr std::int64_t kBeatMs = 5000;
constexpr std::int64_t kHeartbeatMs = 24'999;

using Rows = std::vector<proto::Session>;
using ActivityPairs = std::vector<std::pair<std::string, proto::TerminalActivity>>;

bool busy(const proto::TerminalActivity& activity) {
  return activity.report.state == proto::ProgramState::kWorking ||
         activity.report.state == proto::ProgramState::kBlocked;
}

bool has_registry_row(WorkspaceHost& ws, std::string_view chat) {
  auto row = ws.chat(chat);
  return row && row->has_value();
}

proto::Session closing_copy(proto::Session row, base::UtcTime now) {
  row.status = proto::SessionStatus::kIdle;
  row.terminal_activity.reset();
  row.updated_at = now;
  return row;
}

SessionList shared_rows(Rows rows) { return std::make_shared<const Rows>(std::move(rows)); }

const Rows& rows_of(const SessionList& list) {
  static const Rows kNone;
  return list ? *list : kNone;
}

// The wake clock's beat: the next wall-clock multiple of the period, as an
// instant of the runtime's clock (missed ticks are skipped).
rt::Clock::TimePoint next_beat(const base::Clock& wall, rt::Clock& clock) {
  const std::int64_t now = wall.now_ms();
  const std::int64_t into = ((now % kBeatMs) + kBeatMs) % kBeatMs;
  return clock.now() + std::chrono::milliseconds(kBeatMs - into);
}

struct Task {
  std::weak_ptr<Inner> weak;
  rt::WatchReceiver<SessionList> rows;
  rt::WatchReceiver<TerminalActivityList> activity;
  rt::WatchReceiver<ChatList> chats;
  std::shared_ptr<Terminals> terminals;
  std::shared_ptr<WorkspaceHost> workspace;
  std::shared_ptr<rt::WatchSender<SessionList>> out;
};

boost::asio::awaitable<void> run(Task t) {
  Rows previous;
  rt::Clock& clock = rt::Handle::current().clock();
  for (;;) {
    std::shared_ptr<Inner> inner = t.weak.lock();
    if (!inner) co_return;
    const ChatList chats = t.chats.get_and_update();
    sync_terminals_seen(*t.terminals, chats ? *chats : std::vector<proto::Chat>{});
    const base::UtcTime now = inner->clock().now();
    std::map<std::string, const proto::Session*, std::less<>> before;
    for (const auto& row : previous) before.emplace(row.chat_id, &row);

    const SessionList live = t.rows.get_and_update();
    const TerminalActivityList acts = t.activity.get_and_update();
    Rows next = project(inner->device_id, rows_of(live), acts ? *acts : ActivityPairs{}, now);

    // A busy terminal whose activity did not change moves the row's time on
    // only every 25 s.
    for (auto& row : next) {
      auto it = before.find(row.chat_id);
      if (it == before.end()) continue;
      const proto::Session& prev = *it->second;
      if (!row.terminal_activity || !prev.terminal_activity || *row.terminal_activity != *prev.terminal_activity ||
          !busy(*row.terminal_activity) || now.unix_millis() - prev.updated_at.unix_millis() > kHeartbeatMs)
        continue;
      base::UtcTime held = prev.updated_at;
      for (const auto& own : rows_of(live))
        if (own.chat_id == row.chat_id) held = std::max(held, own.updated_at);
      row.updated_at = held;
    }

    std::set<std::string, std::less<>> missing;
    std::set<std::string, std::less<>> present;
    for (const auto& row : next) {
      present.insert(row.chat_id);
      auto it = before.find(row.chat_id);
      if (it != before.end() && *it->second == row) continue;
      if (has_registry_row(*t.workspace, row.chat_id)) {
        t.workspace->record_session(row);
      } else {
        missing.insert(row.chat_id);
      }
    }
    for (const auto& prev : previous) {
      if (present.contains(prev.chat_id)) continue;
      if (has_registry_row(*t.workspace, prev.chat_id)) t.workspace->record_session(closing_copy(prev, now));
    }
    t.out->send_if_modified([&](SessionList& value) {
      if (value && *value == next) return false;
      value = shared_rows(next);
      return true;
    });
    const bool beat = std::ranges::any_of(next, [](const proto::Session& r) {
      return r.terminal_activity && busy(*r.terminal_activity);
    });
    std::erase_if(next, [&](const proto::Session& r) { return missing.contains(r.chat_id); });
    previous = std::move(next);
    const base::Clock& wall = inner->clock();
    inner.reset();

    auto rows_changed = t.rows.changed_source();
    auto activity_changed = t.activity.changed_source();
    auto chats_changed = t.chats.changed_source();
    rt::Sleep tick(clock, next_beat(wall, clock));
    std::array<rt::Source*, 4> sources{&rows_changed, &activity_changed, &chats_changed, &tick};
    std::uint64_t disabled = beat ? 0 : (1u << 3);
    const std::size_t which = co_await rt::select_biased(sources, disabled);
    if (which == 0 && !rows_changed.changed()) co_return;
    if (which == 1 && !activity_changed.changed()) co_return;
    if (which == 2 && !chats_changed.changed()) co_return;
  }
}

}  // namespace

std::vector<proto::Session> project(std::string_view device_id, const std::vector<proto::Session>& rows,
                                   const ActivityPairs& activity, base::UtcTime now) {
  std::map<std::string, proto::Session, std::less<>> by_chat;
  for (const auto& row : rows) by_chat.insert_or_assign(row.chat_id, row);
  for (const auto& [chat, act] : activity) {
    auto it = by_chat.find(chat);
    if (it == by_chat.end()) {
      proto::Session row;
      row.chat_id = chat;
      row.device_id = std::string(device_id);
      row.status = proto::SessionStatus::kIdle;
      row.updated_at = act.updated_at;
      it = by_chat.emplace(chat, std::move(row)).first;
    }
    it->second.terminal_activity = act;
    it->second.updated_at = std::max(it->second.updated_at, busy(act) ? now : act.updated_at);
  }
  std::vector<proto::Session> out;
  out.reserve(by_chat.size());
  for (auto& [chat, row] : by_chat) out.push_back(std::move(row));
  return out;
}

void sync_terminals_seen(Terminals& terminals, const std::vector<proto::Chat>& chats) {
  std::map<std::string_view, const std::optional<base::UtcTime>*> seen;
  for (const auto& chat : chats) seen.emplace(chat.id, &chat.last_seen_at);
  bool changed = false;
  terminals.visit_links([&](const std::optional<std::string>& chat, std::optional<base::UtcTime>& last_seen) {
    const auto it = chat ? seen.find(*chat) : seen.end();
    if (it != seen.end()) {
      if (last_seen != *it->second) {
        last_seen = *it->second;
        changed = true;
      }
    } else if (last_seen) {
      last_seen.reset();
      changed = true;
    }
  });
  if (changed) terminals.publish_activity();
}

void project_once(const SessionsEngine& engine, ActivityWiring wiring) {
  Inner& inner = engine.inner();
  if (inner.activity_installed()) return;
  const ChatList chats = wiring.chats.get();
  sync_terminals_seen(*wiring.terminals, chats ? *chats : std::vector<proto::Chat>{});
  auto activity = wiring.terminals->watch_activity();
  const TerminalActivityList acts = activity.get();
  auto initial = project(inner.device_id, rows_of(engine.sessions()), acts ? *acts : ActivityPairs{},
                         inner.clock().now());
  auto [tx, rx] = rt::watch<SessionList>(shared_rows(std::move(initial)));
  auto sender = std::make_shared<rt::WatchSender<SessionList>>(std::move(tx));
  if (!inner.set_activity_sessions(sender)) return;
  Task task{engine.shared(),   engine.watch_sessions(),     std::move(activity),
            std::move(wiring.chats), std::move(wiring.terminals), std::move(wiring.workspace),
            std::move(sender)};
  inner.set_activity_task(rt::spawn(wiring.runtime, run(std::move(task))));
}

boost::asio::awaitable<void> stop_activity_projection(SessionsEngine engine) {
  Inner& inner = engine.inner();
  if (auto task = inner.take_activity_task()) {
    task->abort();
    (void)co_await task->join();
  }
  auto sender = inner.activity_sessions();
  if (!sender) co_return;
  Rows closing = rows_of(engine.sessions());
  std::set<std::string, std::less<>> own;
  for (const auto& row : closing) own.insert(row.chat_id);
  const SessionList projected = sender->get();
  for (const auto& row : rows_of(projected)) {
    if (own.contains(row.chat_id)) continue;
    closing.push_back(closing_copy(row, inner.clock().now()));
  }
  std::ranges::sort(closing, {}, &proto::Session::chat_id);
  if (auto ws = inner.workspace()) {
    for (const auto& row : closing)
      if (has_registry_row(*ws, row.chat_id)) ws->record_session(row);
  }
  sender->send(shared_rows(std::move(closing)));
}

}  // namespace quarn::engine::sessions
