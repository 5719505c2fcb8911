// The parked-session path of a dispatch: the chat's next message goes into
// the agent runtime that stayed alive after its last turn, or that runtime
// is ended and replaced by a fresh run.

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "engine/run/run_log.h"
#include "engine/core/ids.h"
#include "engine/run/driver_state.h"
#include "engine/run/steer_delivery.h"
#include "engine/sessions/segments.h"
#include "rt/task.h"

namespace quarn::engine::run {

namespace {

using core::EngineError;
using sessions::ChatMap;
using sessions::Route;
using sessions::RunHandle;


// What the decision needs of the parked run, taken under the runs lock.
struct Parked {
  SteerTarget target;
  Route route = Route::kRestart;
  std::optional<std::string> start_credential;
  std::optional<std::string> cli_identity;
  std::shared_ptr<harness::Harness> harness;
  bool side_chats_only = false;
  bool reusable = false;
};

std::optional<Parked> parked_run(sessions::Inner& inner, const std::string& chat, const proto::HarnessId& harness,
                                 const proto::RunRequest& request) {
  return inner.runs.with([&](ChatMap<RunHandle>& m) -> std::optional<Parked> {
    auto it = m.find(chat);
    if (it == m.end()) return std::nullopt;
    const RunHandle& h = it->second;
    Parked p;
    p.target = SteerTarget{h.run_id, h.config.harness_id, h.steer_tx, h.pending_steers, h.fork_history_sent, h.stopping};
    p.route = h.config.route(harness, request);
    p.start_credential = h.start_credential;
    p.cli_identity = h.cli_identity;
    p.harness = h.config.harness;
    p.side_chats_only = h.side_chats_only;
    p.reusable = h.steerable && !h.stopping->load(std::memory_order_acquire);
    return p;
  });
}

// Decision 1: the parked run continues with the new request.
void reconfigure(sessions::Inner& inner, const std::string& chat, const std::string& run_id,
                 const proto::RunRequest& request) {
  inner.runs.with([&](ChatMap<RunHandle>& m) {
    auto it = m.find(chat);
    if (it != m.end() && it->second.run_id == run_id) it->second.config.request = request;
  });
  inner.last_requests.with([&](ChatMap<proto::RunRequest>& m) { m.insert_or_assign(chat, request); });
}

}  // namespace

boost::asio::awaitable<std::optional<RunDriver::Result>> RunDriver::reuse_parked(
    const std::string& chat, const proto::HarnessId& harness, const proto::RunRequest& request,
    std::optional<std::string>& message_id, bool idle_start) {
  const std::shared_ptr<State> st = state_;
  sessions::Inner& inner = st->engine.inner();
  std::optional<Parked> parked = parked_run(inner, chat, harness, request);
  if (!parked) co_return std::nullopt;
  const std::string run_id = parked->target.run_id;

  // A voice conversation joins the live Codex runtime as it is, or not at all.
  if (idle_start) {
    if (parked->route != Route::kReuse || harness.kind() != proto::HarnessId::Kind::Codex) {
      co_return Result(std::unexpected(EngineError::other("incompatible live runtime")));
    }
    co_return Result(run_id);
  }

  Route decision = parked->route;
  // A turn in flight or background work keeps the runtime whatever changed.
  const bool busy = st->engine.turn_in_flight(chat) || st->engine.holds_background_work(chat);
  if (!busy && st->n.run_credential) {
    const std::optional<std::string> now = st->n.run_credential(chat, harness);
    if (now && parked->start_credential != now) {
      run_log()->info(log::event("credential changed; replacing the parked session",
                            {{"chat", chat}, {"harness", harness.slug()}}));
      decision = Route::kRestart;
    }
  }
  if (decision != Route::kRestart && !busy && parked->cli_identity && parked->harness) {
    std::optional<std::string> identity;
    try {
      auto reading = rt::spawn_blocking(st->runtime, ReadIdentity{parked->harness});
      identity = co_await std::move(reading);
    } catch (const std::exception&) {
      identity.reset();  // the thread failed: the check passes
    }
    if (identity && *identity != *parked->cli_identity) {
      run_log()->info(log::event("agent CLI changed on disk; replacing the parked session",
                            {{"chat", chat}, {"harness", harness.slug()}}));
      decision = Route::kRestart;
    }
  }
  if (decision != Route::kRestart && st->engine.native_subagents_changed(chat, harness, parked->side_chats_only)) {
    decision = Route::kRestart;
  }

  if (!message_id) message_id = core::new_id();
  const std::string mid = *message_id;

  if (decision != Route::kRestart && parked->reusable) {
    const std::optional<std::string> forked =
        warm_fork_history(chat, harness, request.prompt, *parked->target.fork_history_sent);
    harness::SteerMessage message;
    message.text = prompt_for(harness, forked ? *forked : request.prompt);
    message.attachments = request.attachments;
    message.message_id = mid;
    if (decision == Route::kReconfigure) message.request = request;
    sessions::RoutedSteer record;
    record.message.text = request.prompt;
    record.message.attachments = request.attachments;
    record.message.message_id = mid;
    record.request = request;
    record.with_fork_history = forked.has_value();

    // The person's message is written before the agent gets it, so a failed
    // write refuses a message the agent never saw; every later path finds
    // the entry by its id.
    auto handle = st->engine.doc_handle(chat);
    if (!handle) co_return Result(std::unexpected(EngineError::other(handle.error().message())));
    if (auto written = st->n.write_user_message(**handle, mid, request.prompt, core::now_ms()); !written) {
      co_return Result(std::unexpected(EngineError(written.error())));
    }

    const std::shared_ptr<RoutedQueue> routed = parked->target.routed;
    const std::shared_ptr<std::atomic<bool>> fork_sent = parked->target.fork_history_sent;
    auto sending = deliver_steer(st, parked->target, std::move(message), std::move(record));
    const Delivery delivered = co_await std::move(sending);
    if (delivered == Delivery::kSent) {
      if (decision == Route::kReconfigure) reconfigure(inner, chat, run_id, request);
      st->host->note_turn_start(chat, request.cwd);
      if (st->engine.is_live(chat, run_id)) {
        if (forked) fork_sent->store(true, std::memory_order_release);
        inner.set_status_with_completion(chat, proto::SessionStatus::kWorking, false, std::nullopt, std::nullopt);
        inner.note_message(chat, request.prompt);
        co_return Result(run_id);
      }
      // The runtime ended: when it took the message up first, it answered it.
      if (!withdraw_routed(*routed, mid)) {
        inner.note_message(chat, request.prompt);
        co_return Result(run_id);
      }
    }
  }

  if (decision == Route::kRestart) {
    run_log()->info(log::event("restarting live harness to apply changed run configuration", {{"chat", chat}}));
  }
  auto ending = end_run(chat);
  auto ended = co_await std::move(ending);
  if (!ended) co_return Result(std::unexpected(std::move(ended.error())));
  co_return std::nullopt;
}

}  // namespace quarn::engine::run
