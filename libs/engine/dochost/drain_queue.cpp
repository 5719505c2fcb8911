// The queue drain and the send of one queued row, with the stop of a running
// turn that a send-now needs.
// g++ 12 warns falsely about the coroutine frames' allocation.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "engine/dochost/drain.h"
#include "engine/dochost/internal/drain_state.h"

namespace quarn::engine::dochost {

using namespace drain_internal;

namespace {


// What the stop needs of the chat's live run record.
struct LiveRun {
  std::string run_id;
  std::shared_ptr<sessions::PendingInputs> inputs;
  std::shared_ptr<rt::WatchSender<bool>> stop_tx;
};

std::optional<LiveRun> live_run(const sessions::SessionsEngine& s, std::string_view chat) {
  return s.inner().runs.with([&](const sessions::ChatMap<sessions::RunHandle>& m) -> std::optional<LiveRun> {
    auto it = m.find(chat);
    if (it == m.end()) return std::nullopt;
    return LiveRun{it->second.run_id, it->second.pending_inputs, it->second.stop_tx};
  });
}

// Releases every question the agent waits on (with no answers), then signals the stop.
void signal_stop(const LiveRun& run) {
  std::vector<rt::OneshotSender<sessions::Answers>> waiting;
  if (run.inputs) {
    run.inputs->with([&](auto& table) {
      for (auto& [id, tx] : table) waiting.push_back(std::move(tx));
      table.clear();
    });
  }
  for (auto& tx : waiting) (void)std::move(tx).send(sessions::Answers{});
  if (run.stop_tx) run.stop_tx->send(true);
}

boost::asio::awaitable<EngineResult> settle(HostDrain d, std::string chat) {
  if (!d.ports().stop_and_settle) co_return EngineResult{};
  auto op = d.ports().stop_and_settle(std::move(chat));
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  co_return EngineResult{};
}

// The person's Stop of the turn in flight before a send-now: signalled, given
// 15 s to end, then torn down.
boost::asio::awaitable<EngineResult> stop_turn(HostDrain d, std::string chat) {
  const auto& s = *d.sessions();
  s.note_user_stop(chat);
  const auto run = live_run(s, chat);
  if (!run) {
    auto op = settle(d, chat);
    co_return co_await std::move(op);
  }
  if (!s.turn_in_flight(chat)) co_return EngineResult{};
  signal_stop(*run);
  const auto deadline = mono_now() + std::chrono::seconds(15);
  for (;;) {
    if (mono_now() >= deadline) {
      static const auto sessions_log = log::logger(kSessionsTarget);
      sessions_log->warn(log::event("turn stop did not settle; tearing the runtime down", {{"chat", chat}}));
      auto op = settle(d, chat);
      co_return co_await std::move(op);
    }
    if (!s.is_live(chat, run->run_id) || !s.turn_in_flight(chat)) co_return EngineResult{};
    auto wait = pause(std::chrono::milliseconds(10));
    co_await std::move(wait);
  }
}

enum class HeadStep { kEnd, kAgain, kSend };

// The gate, the running turn and the files of the queue's head row.
HeadStep check_head(const HostDrain& d, const std::shared_ptr<ChatDocHandle>& chat, const doc::QueuedMessage& row) {
  const std::string& chat_id = chat->chat_id();
  if (row.delivery_gate) {
    if (const auto* lease = std::get_if<doc::GateEditing>(&row.delivery_gate->v)) {
      const std::int64_t now = d.now_ms();
      if (lease->expires_at_ms > now) {
        d.arm_queue_edit_expiry(chat, row.id, lease->lease_id, lease->expires_at_ms);
        return HeadStep::kEnd;
      }
      doc::QueueDeliveryGate review{doc::GateReviewRequired{lease->lease_id, lease->owner_device_id, now,
                                                            lease->base_text_hash}};
      (void)chat->doc()->set_queued_delivery_gate(row.id, review);
      chat->publish_queue();
      d.host().save_snapshot(*chat, false);
    }
    return HeadStep::kEnd;
  }
  if (d.sessions()->turn_in_flight(chat_id)) return HeadStep::kEnd;
  const auto missing = missing_row_attachments(d, chat_id, row);
  if (missing.empty()) return HeadStep::kSend;
  const auto& p = d.ports();
  if (p.fetch_from_store) p.fetch_from_store(chat_id, missing);
  const bool lost = p.row_bytes_lost && p.row_bytes_lost(chat_id, row);
  if (!lost || !p.fail_queued_row || !p.fail_queued_row(*chat, row)) {
    drain_log()->info(log::event("queued row held: attachment bytes in transit", {{"chat", chat_id}, {"row", row.id}}));
    d.arm_attachment_wait(chat);
    return HeadStep::kEnd;
  }
  if (p.forget_store_looks) p.forget_store_looks(chat_id, missing);
  return HeadStep::kAgain;
}

// Pauses an automatically paused queue no longer: a Cloud machine resumed
// from a sleep, with no interrupted run of the chat still to resume.
void lift_pause(const HostDrain& d, ChatDocHandle& chat) {
  if (!chat.pending_drain.load(std::memory_order_acquire)) return;
  if (!chat.device_id().starts_with("cloud-")) return;
  if (!d.ports().resumed || !d.ports().resumed()) return;
  const bool resume_pending = d.sessions()->inner().auto_resuming.with(
      [&](const sessions::ChatSet& set) { return set.contains(chat.chat_id()); });
  if (resume_pending) return;
  if (chat.pending_drain.exchange(false)) set_queue_flags(chat, false, false);
}

}  // namespace

boost::asio::awaitable<void> HostDrain::drain_queue(std::shared_ptr<ChatDocHandle> chat) {
  ActivityCount activity(s_->activity);
  if (s_->ports.quiesced && s_->ports.quiesced()) co_return;
  if (!s_->sessions || !hosts(chat->chat_id())) co_return;
  auto chat_locks = locks(chat->chat_id());
  auto lock = chat_locks->queue_lock.lock();
  auto guard = co_await std::move(lock);
  lift_pause(*this, *chat);
  if (chat->queue_paused.load(std::memory_order_acquire)) co_return;

  for (;;) {
    const auto queue = chat->doc()->read_queue();
    if (queue.empty()) co_return;
    const doc::QueuedMessage& head = queue.front();
    const auto step = check_head(*this, chat, head);
    if (step == HeadStep::kEnd) co_return;
    if (step == HeadStep::kAgain) continue;
    auto taken = chat->doc()->take_queued(head.id);
    if (!taken || !*taken) co_return;
    doc::QueuedMessage row = std::move(**taken);
    if (s_->ports.forget_steered) s_->ports.forget_steered(*chat, row.id);
    chat->publish_queue();
    auto send = send_queued_row(chat, row, SendMode::kNewTurn);
    auto sent = co_await std::move(send);
    if (sent) continue;
    drain_log()->warn(log::event("queued send failed", {{"chat", chat->chat_id()}, {"error", sent.error().message()}}));
    set_queue_flags(*chat, true, false);
    (void)chat->doc()->insert_queued(0, row);
    chat->publish_queue();
    co_return;
  }
}

boost::asio::awaitable<EngineResult> HostDrain::send_queued_row(std::shared_ptr<ChatDocHandle> chat,
                                                                doc::QueuedMessage row, SendMode mode) {
  if (!s_->sessions) co_return std::unexpected(core::EngineError::other(std::string(kSessionsNotWired)));
  const auto& s = *s_->sessions;
  const auto& p = s_->ports;
  const std::string chat_id = chat->chat_id();
  if (!missing_row_attachments(*this, chat_id, row).empty()) {
    co_return std::unexpected(core::EngineError::other(std::string(kImagesUploading)));
  }
  std::vector<std::string> attachments = row.attachments;
  std::optional<proto::RunRequest> held;
  if (p.take_turn_end_hold) held = p.take_turn_end_hold(*chat, row.id);
  std::string prompt = held || !p.queued_prompt ? row.text : p.queued_prompt(row.text, row.attachments);
  if (p.resolve_attachment_refs) p.resolve_attachment_refs(chat_id, prompt, attachments);

  if (mode == SendMode::kSteer && p.steer_now) {
    auto op = p.steer_now(chat_id, prompt, attachments, row.id, now_ms());
    auto steered = co_await std::move(op);
    if (!steered) co_return std::unexpected(steered.error());
    if (*steered == SteerResult::kDelivered) co_return EngineResult{};
    if (*steered == SteerResult::kNotTakenNow) {
      co_return std::unexpected(core::EngineError::other(std::string(kUpdatePending)));
    }
  }
  if (mode == SendMode::kInterrupting && s.turn_in_flight(chat_id)) {
    auto op = stop_turn(*this, chat_id);
    auto stopped = co_await std::move(op);
    if (!stopped) co_return std::unexpected(stopped.error());
  }

  const auto last = s.last_request(chat_id);
  std::optional<proto::RunRequest> request = std::move(held);
  if (!request) {
    if (p.request_from_chat_row) request = p.request_from_chat_row(chat_id, prompt);
    if (request && last) request->worktree = last->worktree;
    if (!request) request = last;
  }
  if (!request) co_return std::unexpected(core::EngineError::other(std::string(kNoLiveRunNoConfig)));
  // The row's own words and files go out, whichever request carries them.
  request->prompt = std::move(prompt);
  request->attachments = std::move(attachments);
  const proto::HarnessId harness = s_->host.harness_for_request(chat_id, request->harness);
  auto dispatch = p.dispatch(chat_id, harness, std::move(*request), row.id);
  auto started = co_await std::move(dispatch);
  if (!started) co_return std::unexpected(started.error());
  co_return EngineResult{};
}

}  // namespace quarn::engine::dochost
