// Send now, steer now, remove, the waiting list and the Stop's cancelled sends.
// g++ 12 warns falsely about the coroutine frames' allocation.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "engine/dochost/queue_actions.h"

#include <set>

#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "engine/dochost/internal/drain_state.h"
#include "engine/dochost/queue_ops.h"
#include "store/held_send.h"

namespace quarn::engine::dochost {

using namespace drain_internal;

namespace {


core::EngineError blocked() { return core::EngineError::other(std::string(kBlockedForEditing)); }

// Takes the row out, clearing the pause, and sends it; a failure restores
// the pause as it was and puts the row back at the head.
boost::asio::awaitable<BoolResult> take_and_send(HostDrain d, std::shared_ptr<ChatDocHandle> chat,
                                                 std::string row_id, SendMode mode) {
  auto taken = chat->doc()->take_queued(row_id);
  if (!taken) co_return std::unexpected(core::EngineError(taken.error()));
  if (!*taken) co_return false;
  doc::QueuedMessage row = std::move(**taken);
  const bool was_paused = chat->queue_paused.exchange(false);
  chat->publish_queue();
  auto send = d.send_queued_row(chat, row, mode);
  auto sent = co_await std::move(send);
  if (sent) co_return true;
  if (was_paused) set_queue_flags(*chat, true, false);
  (void)chat->doc()->insert_queued(0, row);
  chat->publish_queue();
  co_return std::unexpected(sent.error());
}

}  // namespace

boost::asio::awaitable<BoolResult> send_queued_now(HostDrain d, std::string chat_id, std::string row_id) {
  auto open = open_row(d, chat_id, row_id);
  auto found = co_await std::move(open);
  if (!found) co_return std::unexpected(found.error());
  const auto& chat = found->locked.chat;
  const auto& row = found->row;
  if (!row) co_return false;
  if (row->delivery_gate) co_return std::unexpected(blocked());
  auto op = take_and_send(d, chat, row_id, SendMode::kInterrupting);
  co_return co_await std::move(op);
}

boost::asio::awaitable<BoolResult> steer_queued_now(HostDrain d, std::string chat_id, std::string row_id) {
  auto open = open_row(d, chat_id, row_id);
  auto found = co_await std::move(open);
  if (!found) co_return std::unexpected(found.error());
  const auto& chat = found->locked.chat;
  const auto& row = found->row;
  if (!row) co_return false;
  if (!missing_row_attachments(d, chat_id, *row).empty()) {
    co_return std::unexpected(core::EngineError::other(std::string(kImagesUploading)));
  }
  if (row->delivery_gate) co_return std::unexpected(blocked());
  const auto& document = chat->doc();
  if (d.sessions() && d.sessions()->defers_to_turn_end(chat_id, std::nullopt)) {
    auto taken = document->take_queued(row_id);
    if (!taken) co_return std::unexpected(core::EngineError(taken.error()));
    if (!*taken) co_return false;
    const std::size_t slot = d.ports().steer_slot ? d.ports().steer_slot(*chat, row_id) : 0;
    if (auto put = document->insert_queued(slot, **taken); !put) {
      (void)document->insert_queued(0, **taken);
      chat->publish_queue();
      co_return std::unexpected(core::EngineError(put.error()));
    }
    set_queue_flags(*chat, false, false);
    chat->publish_queue();
    co_return true;
  }
  auto op = take_and_send(d, chat, row_id, SendMode::kSteer);
  co_return co_await std::move(op);
}

boost::asio::awaitable<BoolResult> remove_queued_row(HostDrain d, std::string chat_id, std::string row_id) {
  auto open = open_locked(d, chat_id);
  auto locked = co_await std::move(open);
  if (!locked) co_return std::unexpected(locked.error());
  const auto& chat = locked->chat;
  auto removed = chat->doc()->remove_queued(row_id);
  if (!removed) co_return std::unexpected(core::EngineError(removed.error()));
  if (*removed) chat->publish_queue();
  co_return *removed;
}

// ------------------------------------------------------------------ waiting list

namespace {

std::optional<proto::WaitingMessage> from_payload(const doc::SessionCommandPayload& payload) {
  proto::WaitingMessage m;
  if (const auto* run = std::get_if<doc::CommandRun>(&payload)) {
    m.message_id = run->message_id;
    m.prompt = run->request.prompt;
    return m;
  }
  if (const auto* steer = std::get_if<doc::CommandSteer>(&payload)) {
    m.message_id = steer->message_id;
    m.prompt = steer->prompt;
    return m;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<proto::WaitingMessage>, core::EngineError> waiting_messages(const HostDrain& d,
                                                                                     std::string_view chat_id) {
  auto chat = d.host().open(chat_id);
  if (!chat) return std::unexpected(open_error(chat.error()));
  std::vector<proto::WaitingMessage> out;
  std::vector<doc::SessionCommandEntry> pending;
  for (auto& c : (*chat)->doc()->read_commands()) {
    if (c.status == doc::SessionCommandStatus::Pending) pending.push_back(std::move(c));
  }
  std::set<std::string, std::less<>> seen;
  if (!pending.empty()) {
    for (const auto& e : (*chat)->doc()->read_entries_shared()) {
      if (e) seen.insert(e->id);
    }
  }
  for (const auto& c : pending) {
    auto m = from_payload(c.payload);
    if (!m) continue;
    if (m->message_id && seen.contains(*m->message_id)) continue;
    m->id = c.id;
    m->chat_id = std::string(chat_id);
    m->issued_by = c.issued_by;
    m->sent_at = c.issued_at;
    m->expires_at = command_expiry(c);
    out.push_back(std::move(*m));
  }
  auto held = d.store()->held_sends_for(chat_id);
  if (!held) return std::unexpected(core::EngineError::store(held.error().message()));
  for (const auto& h : *held) {
    proto::WaitingMessage m;
    if (const auto* row = std::get_if<store::HeldRow>(&h.payload.body)) {
      m.message_id = row->item.id;
      m.prompt = d.ports().queued_prompt ? d.ports().queued_prompt(row->item.text, row->item.attachments)
                                         : row->item.text;
    } else if (auto cmd = from_payload(std::get<store::HeldCommand>(h.payload.body).payload)) {
      m = std::move(*cmd);
    }
    m.id = h.id;
    m.chat_id = std::string(chat_id);
    m.issued_by = d.host().config().device_id;
    m.sent_at = h.created_at;
    m.held = true;
    m.failure = h.failure;
    out.push_back(std::move(m));
  }
  return out;
}

// ------------------------------------------------------------------ Stop-cancelled sends

void HostDrain::cancel_held_sends(ChatDocHandle& chat) const {
  if (!s_->ports.take_stop_cancelled) return;
  const auto ids = s_->ports.take_stop_cancelled(chat);
  bool changed = false;
  for (const auto& id : ids) {
    std::optional<std::size_t> place;
    const auto queue = chat.doc()->read_queue();
    for (std::size_t i = 0; i < queue.size(); ++i) {
      if (queue[i].id == id) {
        place = i;
        break;
      }
    }
    if (!place) continue;
    auto taken = chat.doc()->take_queued(id);
    if (!taken || !*taken) continue;
    changed = true;
    auto written = write_user_message(*this, chat, id, (*taken)->text, (*taken)->issued_at);
    if (!written) {
      drain_log()->warn(log::event("cancelled held send write failed",
                            {{"chat", chat.chat_id()}, {"error", written.error().message()}}));
      // Not in the transcript: the message stays queued where it was.
      (void)chat.doc()->insert_queued(*place, **taken);
    }
  }
  if (changed) chat.publish_queue();
}

}  // namespace quarn::engine::dochost
