// Retry of dead sends, and the loops that keep draining a chat until its
// work is done: the controls loop and the attachment-wait loop.
#include "engine/dochost/retries.h"

#include <map>
#include <set>

#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "engine/dochost/internal/drain_state.h"
#include "engine/dochost/queue_ops.h"
#include "store/held_send.h"

namespace quarn::engine::dochost {

using namespace drain_internal;
using doc::SessionCommandStatus;

namespace {


// Only runs, and steers that carry a message id, are retried.
std::optional<std::string> retry_message_id(const doc::SessionCommandPayload& payload) {
  if (const auto* run = std::get_if<doc::CommandRun>(&payload)) return run->message_id;
  if (const auto* steer = std::get_if<doc::CommandSteer>(&payload)) return steer->message_id;
  return std::nullopt;
}

bool live(const HostDrain& d, const doc::SessionCommandEntry& c, std::int64_t cutoff) {
  return c.status == SessionCommandStatus::Pending && command_expiry(c) > cutoff && !processed(d, c.id);
}

// Whether the command is a dead attempt of its message (before the test for a live retry).
bool dead(const HostDrain& d, const doc::SessionCommandEntry& c, std::int64_t cutoff) {
  switch (c.status) {
    case SessionCommandStatus::Rejected:
    case SessionCommandStatus::Expired:
      return true;
    case SessionCommandStatus::Pending: {
      if (d.in_flight(c.id)) return false;
      if (command_expiry(c) <= cutoff) return true;
      auto p = d.store()->is_processed(c.id);
      return p && *p;
    }
    default:
      return false;
  }
}

std::set<std::string, std::less<>> held_message_ids(const HostDrain& d, std::string_view chat_id) {
  std::set<std::string, std::less<>> ids;
  auto held = d.store()->held_sends_for(chat_id);
  if (!held) return ids;
  for (const auto& h : *held) {
    const auto* cmd = std::get_if<store::HeldCommand>(&h.payload.body);
    if (!cmd) continue;
    if (auto id = retry_message_id(cmd->payload)) ids.insert(std::move(*id));
  }
  return ids;
}

boost::asio::awaitable<void> post_retry_drain(HostDrain d, std::shared_ptr<ChatDocHandle> chat) {
  auto pass = d.drain_command_kind(std::move(chat), false);
  co_await std::move(pass);
}

}  // namespace

EngineResult retry_send(const HostDrain& d, std::string_view chat_id, std::int64_t margin_ms) {
  auto opened = d.host().open(chat_id);
  if (!opened) return std::unexpected(open_error(opened.error()));
  const auto& chat = *opened;
  {
    std::lock_guard l(chat->client_mu);
    if (chat->client) chat->client->probe();
  }
  const auto& p = d.ports();
  const auto held_ids = held_message_ids(d, chat_id);
  if (held_ids.empty() && p.nudge_remote_host) p.nudge_remote_host(chat_id);
  const std::int64_t now = d.now_ms();
  if (auto r = d.store()->retry_held_sends(chat_id, now); !r) {
    return std::unexpected(core::EngineError::store(r.error().message()));
  }
  if (p.restart_held_sends) p.restart_held_sends(chat_id);

  const std::int64_t cutoff = now + margin_ms;
  const auto commands = chat->doc()->read_commands();
  for (const auto& c : commands) {
    if (live(d, c, cutoff) && p.relay_command) p.relay_command(chat_id, c);
  }
  const auto entries = chat->doc()->read_entries_shared();
  std::set<std::string, std::less<>> seen;
  for (const auto& e : entries) {
    if (e) seen.insert(e->id);
  }

  // One dead attempt per message: the later-issued one.
  std::map<std::string, const doc::SessionCommandEntry*> recorded;
  for (const auto& c : commands) {
    const auto mid = retry_message_id(c.payload);
    if (!mid || seen.contains(*mid) || held_ids.contains(*mid)) continue;
    if (!dead(d, c, cutoff)) continue;
    const bool retried = std::any_of(commands.begin(), commands.end(), [&](const doc::SessionCommandEntry& o) {
      return o.id != c.id && o.payload.index() == c.payload.index() && retry_message_id(o.payload) == mid &&
             live(d, o, cutoff);
    });
    if (retried) continue;
    auto [it, fresh] = recorded.emplace(*mid, &c);
    if (!fresh && c.issued_at > it->second->issued_at) it->second = &c;
  }

  const std::int64_t ttl = p.command_ttl ? p.command_ttl(chat_id) : doc::kCommandDefaultTtlMs;
  for (const auto& [mid, old] : recorded) {
    if (old->status == SessionCommandStatus::Pending) {
      const bool timed_out = command_expiry(*old) <= cutoff;
      d.resolve_command(*chat, old->id, SessionCommandStatus::Rejected,
                        std::string(timed_out ? kSupersededTimedOut : kSupersededInterrupted));
    }
    doc::SessionCommandEntry fresh;
    fresh.id = d.fresh_id();
    fresh.payload = old->payload;
    fresh.issued_by = d.host().config().device_id;
    fresh.issued_at = now;
    if (!entries.empty() && entries.back()) fresh.based_on = doc::CommandBasedOn{entries.back()->id, std::nullopt};
    fresh.expires_at = now + ttl;
    fresh.status = SessionCommandStatus::Pending;
    drain_log()->info(log::event("retry re-issues a dead send attempt",
                          {{"chat", chat_id}, {"old", old->id}, {"new", fresh.id}}));
    bool held = false;
    if (p.hold_reissued) {
      auto h = p.hold_reissued(chat_id, fresh);
      if (!h) return std::unexpected(h.error());
      held = *h;
    }
    if (held) continue;
    if (auto q = chat->doc()->queue_command(fresh); !q) return std::unexpected(core::EngineError(q.error()));
    if (p.relay_command) p.relay_command(chat_id, fresh);
  }
  d.host().spawn_task(post_retry_drain(d, chat));
  return {};
}

// ------------------------------------------------------------------ loops

namespace {

// Something of the chat still waits for attachment bytes.
bool waits_for_bytes(const HostDrain& d, const ChatDocHandle& chat) {
  const auto& p = d.ports();
  if (p.missing_attachments) {
    for (const auto& c : chat.doc()->read_commands()) {
      if (c.status != SessionCommandStatus::Pending || processed(d, c.id)) continue;
      if (!p.missing_attachments(chat.chat_id(), c).empty()) return true;
    }
  }
  const auto queue = chat.doc()->read_queue();
  return !queue.empty() && !missing_row_attachments(d, chat.chat_id(), queue.front()).empty();
}

boost::asio::awaitable<void> attachment_wait_loop(HostDrain d, std::weak_ptr<ChatDocHandle> weak,
                                                  std::shared_ptr<ChatLocks> chat_locks) {
  for (;;) {
    auto sleep = pause(std::chrono::seconds(30));
    co_await std::move(sleep);
    auto chat = weak.lock();
    if (!chat || !waits_for_bytes(d, *chat)) break;
    auto commands = d.drain_command_kind(chat, false);
    co_await std::move(commands);
    auto queue = d.drain_queue(chat);
    co_await std::move(queue);
    if (!waits_for_bytes(d, *chat)) break;
  }
  chat_locks->attachment_wait.store(false);
}

boost::asio::awaitable<void> controls_loop(HostDrain d, std::weak_ptr<ChatDocHandle> weak,
                                           rt::WatchReceiver<std::uint64_t> changes,
                                           std::shared_ptr<ChatLocks> chat_locks) {
  for (;;) {
    {
      auto chat = weak.lock();
      if (!chat) break;
      auto pass = d.drain_command_kind(std::move(chat), true);
      co_await std::move(pass);
    }
    auto next = changes.changed();
    const bool open = co_await std::move(next);
    if (!open) break;
  }
  // A later handle of the chat starts its own loop.
  chat_locks->controls_loop.store(false);
}

}  // namespace

void HostDrain::start_controls_loop(const std::shared_ptr<ChatDocHandle>& chat) const {
  auto chat_locks = locks(chat->chat_id());
  if (chat_locks->controls_loop.exchange(true)) return;
  s_->host.spawn_task(controls_loop(*this, chat, chat->watch_changes(), chat_locks));
}

void HostDrain::arm_attachment_wait(const std::shared_ptr<ChatDocHandle>& chat) const {
  auto chat_locks = locks(chat->chat_id());
  if (chat_locks->attachment_wait.exchange(true)) return;
  s_->host.spawn_task(attachment_wait_loop(*this, chat, chat_locks));
}

}  // namespace quarn::engine::dochost
