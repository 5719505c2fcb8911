#include "engine/run/steer.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <chrono>

#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "engine/run/run_log.h"
#include "engine/core/ids.h"
#include "engine/run/driver_state.h"
#include "engine/run/fork_history.h"
#include "engine/run/steer_delivery.h"
#include "proto/agent_messages.h"
#include "proto/invocation.h"
#include "rt/runtime.h"
#include "rt/time.h"

namespace quarn::engine::run {

namespace {

using core::EngineError;
using sessions::ChatMap;
using sessions::RoutedSteer;
using sessions::RunHandle;
using SteerResult = std::expected<SteerOutcome, EngineError>;

constexpr auto kPollEvery = std::chrono::milliseconds(10);


// The chat's run when it takes steers: steerable and not being ended.
std::optional<SteerTarget> steerable_run(sessions::Inner& inner, const std::string& chat) {
  return inner.runs.with([&](ChatMap<RunHandle>& m) -> std::optional<SteerTarget> {
    auto it = m.find(chat);
    if (it == m.end()) return std::nullopt;
    const RunHandle& h = it->second;
    if (!h.steerable || h.stopping->load(std::memory_order_acquire)) return std::nullopt;
    return SteerTarget{h.run_id, h.config.harness_id, h.steer_tx, h.pending_steers, h.fork_history_sent, h.stopping};
  });
}

// What a steer's stop needs of the chat's run, when it can stop in place.
struct StopTarget {
  std::string run_id;
  std::shared_ptr<rt::Notify> wake;
  std::shared_ptr<std::atomic<bool>> steer_stop;
};

std::optional<StopTarget> stoppable_run(sessions::Inner& inner, const std::string& chat) {
  return inner.runs.with([&](ChatMap<RunHandle>& m) -> std::optional<StopTarget> {
    auto it = m.find(chat);
    if (it == m.end()) return std::nullopt;
    const RunHandle& h = it->second;
    if (!h.stops_turn_in_place || !h.turn_open->load(std::memory_order_acquire) ||
        h.stopping->load(std::memory_order_acquire)) {
      return std::nullopt;
    }
    return StopTarget{h.run_id, h.wake, h.steer_stop};
  });
}

// The steers a settled stop cut off, taken (runs lock, then the list's lock).
std::vector<RoutedSteer> take_cut_off(sessions::Inner& inner, const std::string& chat) {
  return inner.runs.with([&](ChatMap<RunHandle>& m) {
    std::vector<RoutedSteer> taken;
    auto it = m.find(chat);
    if (it != m.end()) it->second.routed_steers->with([&](std::vector<RoutedSteer>& v) { taken.swap(v); });
    return taken;
  });
}

SteerRequest again(const std::string& chat, const RoutedSteer& steer) {
  SteerRequest out;
  out.chat = chat;
  out.text = steer.message.text;
  out.message_id = steer.message.message_id;
  if (steer.request) out.attachments = steer.request->attachments;
  out.issued_at = core::now_ms();
  return out;
}

// The request that starts the steer as a new run: the chat's last one with
// the steer's words and attachments.
std::optional<proto::RunRequest> orphan_request(std::optional<proto::RunRequest> last, const SteerRequest& steer) {
  if (!last) return std::nullopt;
  last->prompt = steer.text;
  last->attachments = steer.attachments;
  return last;
}

// One try under the update lock; nullopt when the channel is full.
std::optional<Delivery> try_deliver(RunDriver::State& st, SteerTarget& target, const harness::SteerMessage& message,
                                    RoutedSteer& record) {
  std::optional<Delivery> out;
  st.under_update_lock(target.harness, [&](bool update_pending) {
    if (update_pending) {
      out = Delivery::kUpdatePending;
      return;
    }
    target.routed->with([&](std::deque<RoutedSteer>& queue) {
      record.routed_while_ending = target.ending->load(std::memory_order_acquire);
      auto sent = target.tx.try_send(message);
      if (sent) {
        queue.push_back(record);
        out = Delivery::kSent;
      } else if (sent.error().kind == rt::TrySendError<harness::SteerMessage>::Kind::closed) {
        out = Delivery::kClosed;
      }
    });
  });
  return out;
}

// The provider session the turn driver remembered for the chat on this device.
std::optional<std::string> remembered_session(sessions::Inner& inner, std::string_view chat) {
  return inner.harness_sessions.with([&](const ChatMap<sessions::HarnessSessionRef>& m) -> std::optional<std::string> {
    auto it = m.find(chat);
    if (it == m.end() || it->second.session_id.empty()) return std::nullopt;
    return it->second.session_id;
  });
}

}  // namespace

std::optional<std::string> RunDriver::warm_fork_history(std::string_view chat, const proto::HarnessId& harness,
                                                        std::string_view prompt, const std::atomic<bool>& sent) const {
  if (sent.load(std::memory_order_acquire)) return std::nullopt;
  sessions::Inner& inner = state_->engine.inner();
  SessionContext context{remembered_session(inner, chat)};
  auto handle = state_->engine.doc_handle(chat);
  if (!handle) return std::nullopt;
  return fork_history_prompt(inner.workspace(), chat, (*handle)->doc(), harness, prompt, std::nullopt, context);
}

std::string_view steer_outcome_name(SteerOutcome outcome) {
  switch (outcome) {
    case SteerOutcome::kAccepted:
      return "Accepted";
    case SteerOutcome::kDeferredByUpdate:
      return "DeferredByUpdate";
    case SteerOutcome::kNotSteerable:
      return "NotSteerable";
  }
  return "NotSteerable";
}

std::string prompt_for(const proto::HarnessId& harness, const std::string& text) {
  if (harness.kind() == proto::HarnessId::Kind::Opencode) return text;
  return proto::harness_prompt(text, harness);
}

bool withdraw_routed(RoutedQueue& routed, std::string_view message_id) {
  return routed.with([&](std::deque<RoutedSteer>& queue) {
    return std::erase_if(queue, [&](const RoutedSteer& s) { return s.message.message_id == message_id; }) > 0;
  });
}

boost::asio::awaitable<Delivery> deliver_steer(std::shared_ptr<RunDriver::State> state, SteerTarget target,
                                               harness::SteerMessage message, RoutedSteer record) {
  for (;;) {
    if (target.tx.is_closed()) co_return Delivery::kClosed;
    const std::optional<Delivery> done = try_deliver(*state, target, message, record);
    if (done) co_return *done;
    auto pause = rt::sleep_for(kPollEvery);
    co_await std::move(pause);
  }
}

boost::asio::awaitable<bool> RunDriver::stop_turn_keeping_runtime(std::string chat) {
  const std::shared_ptr<State> st = state_;
  const std::optional<StopTarget> target = stoppable_run(st->engine.inner(), chat);
  if (!target) co_return false;
  if (!st->engine.turn_in_flight(chat)) co_return false;

  st->engine.note_user_stop(chat);
  target->steer_stop->store(true, std::memory_order_release);
  target->wake->notify_one();

  rt::Clock& clock = rt::Handle::current().clock();
  const auto deadline = clock.now() + std::chrono::milliseconds(kSteerStopWaitMs);
  for (;;) {
    if (clock.now() >= deadline) {
      target->steer_stop->exchange(false, std::memory_order_acq_rel);
      run_log()->warn(log::event(kSteerStopUnsettled, {{"chat", chat}}));
      co_return false;
    }
    if (!st->engine.is_live(chat, target->run_id)) co_return false;
    if (!st->engine.turn_in_flight(chat)) co_return true;
    auto pause = rt::sleep_for(kPollEvery);
    co_await std::move(pause);
  }
}

boost::asio::awaitable<std::expected<SteerOutcome, core::EngineError>> RunDriver::steer_now(SteerRequest steer) {
  const std::shared_ptr<State> st = state_;
  // Another chat's agent writing in never stops the turn.
  const bool from_agent = proto::agent_message_sender(steer.text).has_value();
  if (!from_agent && st->engine.steer_stops_tool(steer.chat)) {
    auto stopping = stop_turn_keeping_runtime(steer.chat);
    const bool settled = co_await std::move(stopping);
    if (settled) {
      // The steers the stop cut off go again first, in the order they were routed.
      const std::vector<RoutedSteer> cut = take_cut_off(st->engine.inner(), steer.chat);
      for (const RoutedSteer& earlier : cut) {
        auto routing = route_steer(again(steer.chat, earlier));
        SteerResult outcome = co_await std::move(routing);
        if (!outcome) co_return std::unexpected(std::move(outcome.error()));
        if (*outcome != SteerOutcome::kAccepted) {
          run_log()->warn(log::event(kEarlierSteerNotResent,
                                {{"chat", steer.chat}, {"outcome", std::string(steer_outcome_name(*outcome))}}));
        }
      }
    }
  }
  auto routing = route_steer(std::move(steer));
  co_return co_await std::move(routing);
}

boost::asio::awaitable<std::expected<SteerOutcome, core::EngineError>> RunDriver::route_steer(SteerRequest steer) {
  const std::shared_ptr<State> st = state_;
  sessions::Inner& inner = st->engine.inner();
  const std::string& chat = steer.chat;
  std::optional<SteerTarget> target = steerable_run(inner, chat);
  if (!target) co_return SteerOutcome::kNotSteerable;
  if (auto valid = proto::validate_harness_invocations(steer.text, target->harness); !valid) {
    co_return std::unexpected(EngineError::other(valid.error().message()));
  }
  const std::string message_id = steer.message_id ? *steer.message_id : core::new_id();
  const std::optional<std::string> forked =
      warm_fork_history(chat, target->harness, steer.text, *target->fork_history_sent);
  const std::optional<proto::RunRequest> last = st->engine.last_request(chat);

  harness::SteerMessage message;
  message.text = prompt_for(target->harness, forked ? *forked : steer.text);
  message.attachments = steer.attachments;
  message.message_id = message_id;
  RoutedSteer record;
  record.message.text = steer.text;
  record.message.attachments = steer.attachments;
  record.message.message_id = message_id;
  record.request = orphan_request(last, steer);
  record.with_fork_history = forked.has_value();

  const std::string run_id = target->run_id;
  const std::shared_ptr<RoutedQueue> routed = target->routed;
  const std::shared_ptr<std::atomic<bool>> fork_sent = target->fork_history_sent;
  auto sending = deliver_steer(st, std::move(*target), std::move(message), std::move(record));
  const Delivery delivered = co_await std::move(sending);
  if (delivered == Delivery::kClosed) co_return SteerOutcome::kNotSteerable;
  if (delivered == Delivery::kUpdatePending) co_return SteerOutcome::kDeferredByUpdate;

  // The agent has the steer: a failed transcript write is logged, never
  // answered as a refusal (the executor would send the message again).
  const std::int64_t at = std::min(core::now_ms(), steer.issued_at);
  auto handle = st->engine.doc_handle(chat);
  if (!handle) {
    run_log()->warn(log::event("steer transcript write failed", {{"chat", chat}, {"error", handle.error().message()}}));
  } else if (auto written = st->n.write_user_message(**handle, message_id, steer.text, at); !written) {
    run_log()->warn(log::event("steer transcript write failed", {{"chat", chat}, {"error", written.error().message()}}));
  }
  if (last) st->host->note_turn_start(chat, last->cwd);

  if (st->engine.is_live(chat, run_id)) {
    if (forked) fork_sent->store(true, std::memory_order_release);
    inner.set_status_with_completion(chat, proto::SessionStatus::kWorking, false, std::nullopt, std::nullopt);
    inner.note_message(chat, steer.text);
    co_return SteerOutcome::kAccepted;
  }
  // The run ended after the send: taken up before it ended, or not at all.
  if (withdraw_routed(*routed, message_id)) co_return SteerOutcome::kNotSteerable;
  inner.note_message(chat, steer.text);
  co_return SteerOutcome::kAccepted;
}

}  // namespace quarn::engine::run
