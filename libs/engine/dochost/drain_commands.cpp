// The command drain: crash recovery, the pick, the ledger, execution and the
// outcome written back into the command.
// g++ 12 warns falsely about the coroutine frames' allocation.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <set>

#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "engine/dochost/drain.h"
#include "engine/dochost/internal/drain_state.h"

namespace quarn::engine::dochost {

using namespace drain_internal;
using doc::SessionCommandStatus;

namespace {


bool still_pending(const ChatDocHandle& chat, std::string_view id) {
  for (const auto& c : chat.doc()->read_commands()) {
    if (c.id == id && c.status == SessionCommandStatus::Pending) return true;
  }
  return false;
}

// Rejects (or, for a command the relay path ran, resolves with its outcome)
// every pending command that was taken up and is executed by nobody.
void recover_crashed(const HostDrain& d, const ChatDocHandle& chat, const std::vector<doc::SessionCommandEntry>& list,
                     std::set<std::string, std::less<>>& skip) {
  for (const auto& c : list) {
    if (c.status != SessionCommandStatus::Pending || skip.contains(c.id)) continue;
    if (!processed(d, c.id)) continue;
    if (d.in_flight(c.id)) continue;
    if (!still_pending(chat, c.id)) continue;
    if (const auto relayed = kept_outcome(d, c.id)) {
      d.resolve_command(chat, c.id, relayed->status, relayed->resolution);
    } else {
      drain_log()->warn(log::event("command consumed but never resolved (crash mid-execute?); rejecting",
                            {{"chat", chat.chat_id()}, {"command", c.id}}));
      d.resolve_command(chat, c.id, SessionCommandStatus::Rejected, std::string(kInterrupted));
    }
    skip.insert(c.id);
  }
}

std::optional<doc::SessionCommandEntry> pick(const HostDrain& d, const std::vector<doc::SessionCommandEntry>& list,
                                             const std::set<std::string, std::less<>>& skip, bool permit) {
  for (const auto& c : list) {
    if (c.status != SessionCommandStatus::Pending || skip.contains(c.id)) continue;
    if (is_turn_command(c) && !permit) continue;
    if (processed(d, c.id)) continue;
    return c;
  }
  return std::nullopt;
}

doc::CommandVerdict evaluate(const HostDrain& d, const ChatDocHandle& chat, const doc::SessionCommandEntry& entry,
                             const std::vector<doc::SessionCommandEntry>& list) {
  const auto entries = chat.doc()->read_entries_shared();
  std::set<std::string, std::less<>> turn_ids;
  for (const auto& e : entries) {
    if (e) turn_ids.insert(e->id);
  }
  doc::CommandContext ctx;
  ctx.is_handled = [&d](std::string_view id) { return processed(d, id); };
  ctx.command_list = list;
  ctx.is_known_turn = [&turn_ids](std::string_view id) { return turn_ids.contains(id); };
  ctx.current_time_ms = d.now_ms();
  if (!entries.empty() && entries.back()) ctx.latest_turn_id = entries.back()->id;
  return doc::evaluate_command(entry, ctx);
}

// A pending control command before `id` that is being executed right now.
bool earlier_control_running(const HostDrain& d, const ChatDocHandle& chat, std::string_view id) {
  const auto list = chat.doc()->read_commands();
  for (const auto& c : list) {
    if (c.id == id) return false;
    if (c.status == SessionCommandStatus::Pending && !is_turn_command(c) && d.in_flight(c.id)) return true;
  }
  return false;
}

enum class AttachmentStep { kNone, kDeferred, kRejected, kHalt, kSkip };

// Missing attachment files of a runnable command: deferred until 15 minutes
// after it was issued, then (with nothing on its way) rejected.
AttachmentStep check_attachments(const HostDrain& d, const ChatDocHandle& chat, const doc::SessionCommandEntry& c,
                                 const std::shared_ptr<ChatDocHandle>& shared) {
  const auto& p = d.ports();
  if (!p.missing_attachments) return AttachmentStep::kNone;
  const auto missing = p.missing_attachments(chat.chat_id(), c);
  if (missing.empty()) return AttachmentStep::kNone;
  if (p.fetch_from_store) p.fetch_from_store(chat.chat_id(), missing);
  const std::int64_t now = d.now_ms();
  const std::int64_t age = now > c.issued_at ? now - c.issued_at : 0;
  const bool travelling = p.bytes_on_their_way && p.bytes_on_their_way(chat.chat_id(), missing);
  if (age >= 900'000 && !travelling) {
    if (!d.begin_in_flight(c.id)) return AttachmentStep::kSkip;
    InFlightEntry entry(d, c.id);
    auto marked = d.store()->mark_processed(c.id);
    if (!marked) {
      drain_log()->error(log::event("processed-ledger write failed; halting drain",
                             {{"chat", chat.chat_id()}, {"error", marked.error().message()}}));
      return AttachmentStep::kHalt;
    }
    if (!*marked) return AttachmentStep::kSkip;
    drain_log()->warn(log::event("command rejected: attachments never arrived", {{"chat", chat.chat_id()}, {"command", c.id}}));
    if (p.forget_store_looks) p.forget_store_looks(chat.chat_id(), missing);
    d.resolve_command(chat, c.id, SessionCommandStatus::Rejected, std::string(kAttachmentsNeverArrived));
    return AttachmentStep::kRejected;
  }
  std::string names;
  for (const auto& m : missing) names += (names.empty() ? "" : ",") + m;
  drain_log()->info(log::event("command deferred: attachment bytes in transit",
                        {{"chat", chat.chat_id()}, {"command", c.id}, {"missing", names}}));
  d.arm_attachment_wait(shared);
  return AttachmentStep::kDeferred;
}

}  // namespace

boost::asio::awaitable<void> HostDrain::drain_commands(std::shared_ptr<ChatDocHandle> chat) {
  start_controls_loop(chat);
  auto pass = drain_command_kind(std::move(chat), false);
  co_await std::move(pass);
}

boost::asio::awaitable<void> HostDrain::drain_command_kind(std::shared_ptr<ChatDocHandle> chat, bool controls_only) {
  std::optional<ActivityCount> activity;
  if (!controls_only) {
    activity.emplace(s_->activity);
    if (s_->ports.quiesced && s_->ports.quiesced()) co_return;
  }
  if (!s_->sessions || !hosts(chat->chat_id())) co_return;
  auto chat_locks = locks(chat->chat_id());
  std::optional<rt::MutexGuard> permit;
  if (!controls_only) permit = chat_locks->run_permit.try_lock();
  std::set<std::string, std::less<>> skip;

  for (;;) {
    const auto list = chat->doc()->read_commands();
    recover_crashed(*this, *chat, list, skip);
    auto picked = pick(*this, list, skip, permit.has_value());
    if (!picked) {
      if (permit || controls_only) co_return;
      auto wait = chat_locks->run_permit.lock();
      permit.emplace(co_await std::move(wait));
      continue;
    }
    const doc::SessionCommandEntry command = std::move(*picked);
    const auto verdict = evaluate(*this, *chat, command, list);

    if (verdict == doc::CommandVerdict::Runnable) {
      const auto step = check_attachments(*this, *chat, command, chat);
      if (step == AttachmentStep::kDeferred || step == AttachmentStep::kHalt) co_return;
      if (step == AttachmentStep::kSkip) skip.insert(command.id);
      if (step != AttachmentStep::kNone) continue;
    }

    // Take it up: in flight, then the ledger, before anything runs.
    if (!begin_in_flight(command.id)) {
      skip.insert(command.id);
      continue;
    }
    InFlightEntry entry(*this, command.id);
    auto marked = s_->store->mark_processed(command.id);
    if (!marked) {
      drain_log()->error(log::event("processed-ledger write failed; halting drain",
                             {{"chat", chat->chat_id()}, {"error", marked.error().message()}}));
      co_return;
    }
    if (!*marked) {
      // Someone took it up already (a relayed copy, or a ledger read that
      // failed above): never execute it a second time.
      skip.insert(command.id);
      continue;
    }

    switch (verdict) {
      case doc::CommandVerdict::Handled:
        skip.insert(command.id);
        break;
      case doc::CommandVerdict::Expired:
        resolve_command(*chat, command.id, SessionCommandStatus::Expired, std::nullopt);
        break;
      case doc::CommandVerdict::Superseded:
        resolve_command(*chat, command.id, SessionCommandStatus::Superseded, std::nullopt);
        break;
      case doc::CommandVerdict::Runnable: {
        if (is_turn_command(command)) {
          static const auto first_word = log::logger(kFirstWord);
          first_word->debug(log::event("drain picked the run", {{"chat", chat->chat_id()}}));
          const auto deadline = mono_now() + std::chrono::seconds(30);
          while (mono_now() < deadline && earlier_control_running(*this, *chat, command.id)) {
            auto wait = pause(std::chrono::milliseconds(20));
            co_await std::move(wait);
          }
        }
        auto run = execute(chat, command);
        auto outcome = co_await std::move(run);
        if (outcome) {
          resolve_command(*chat, command.id, outcome->status, outcome->resolution);
        } else {
          resolve_command(*chat, command.id, SessionCommandStatus::Rejected, outcome.error().message());
        }
        break;
      }
    }
  }
}

void HostDrain::spawn_chat_drain(std::shared_ptr<ChatDocHandle> chat) const {
  s_->host.spawn_task(
      [](HostDrain d, std::shared_ptr<ChatDocHandle> c) -> boost::asio::awaitable<void> {
        auto commands = d.drain_command_kind(c, false);
        co_await std::move(commands);
        auto queue = d.drain_queue(c);
        co_await std::move(queue);
      }(*this, std::move(chat)));
}

}  // namespace quarn::engine::dochost
