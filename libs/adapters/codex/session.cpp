#include "adapters/codex/session.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Awaited calls are bound to a local first: g++ 12 may destroy the temporaries
// of a co_await expression twice.

#include <array>
#include <span>

#include <spdlog/spdlog.h>

#include "adapters/codex/config.h"
#include "adapters/codex/internal/race.h"
#include "adapters/codex/internal/session_state.h"
#include "adapters/codex/server_requests.h"
#include "adapters/codex/thread_open.h"
#include "adapters/codex/turn_input.h"
#include "adapters/codex/internal/log.h"
#include "base/log/logger.h"
#include "harness/background.h"
#include "rt/select.h"
#include "rt/time.h"

namespace quarn::codex {

namespace internal {

using proto::AgentEvent;
using proto::DoneStatus;

namespace {


// The waits before the first, second and third relaunch of a server that died before "initialize".
constexpr std::array<std::chrono::seconds, 3> kRelaunchBackoff = {std::chrono::seconds(1), std::chrono::seconds(3),
                                                                  std::chrono::seconds(8)};

boost::asio::awaitable<bool> pause(rt::Clock& clock, rt::Clock::Duration d) {
  co_await rt::sleep_for(clock, d);
  co_return true;
}

}  // namespace

Session::Session(SessionStart start)
    : s_(std::move(start)),
      clock_(&rt::current_clock()),
      current_(s_.request),
      gate_(std::make_shared<rt::Semaphore>(kPendingRequestLimit)) {
  steer_open_ = s_.context.steer && *s_.context.steer;
}

boost::asio::awaitable<bool> Session::send(AgentEvent event) {
  if (consumer_gone_) co_return false;
  auto sending = s_.events.send(harness::EventItem(std::move(event)));
  auto sent = co_await std::move(sending);
  if (!sent) consumer_gone_ = true;
  co_return sent.has_value();
}

boost::asio::awaitable<bool> Session::send_all(normalize::Events events) {
  for (auto& e : events) {
    const bool ok = co_await send(std::move(e));
    if (!ok) co_return false;
  }
  co_return true;
}

boost::asio::awaitable<bool> Session::send_done(DoneStatus status, std::optional<std::string> error) {
  AgentEvent::Done done;
  done.status = status;
  done.error = std::move(error);
  if (router_) done.session_id = thread_id_;
  AgentEvent event{std::move(done)};
  const bool ok = co_await send(std::move(event));
  co_return ok;
}

boost::asio::awaitable<bool> Session::send_steered() {
  auto [previous, next] = rotate(router_->assistant_message_id);
  AgentEvent event{AgentEvent::Steered{std::move(previous), std::move(next)}};
  const bool ok = co_await send(std::move(event));
  co_return ok;
}

boost::asio::awaitable<void> Session::end_early(DoneStatus status, std::optional<std::string> error) {
  (void)co_await send_done(status, std::move(error));
  co_await stop_app_server(s_.server, s_.stop_grace);
}

SessionHooks Session::hooks() {
  SessionHooks h;
  h.steered = [this](const json::Value& item) { return steered_item(item); };
  h.command_item = [this](bool completed, const json::Value& item) { return command_item(completed, item); };
  h.command_output = [this](const json::Value& params) { return command_output(params); };
  return h;
}

boost::asio::awaitable<void> Session::run() {
  thread_params_ = thread_params(s_.request, s_.title);
  if (!s_.warm) {
    const bool ready = co_await handshake();
    if (!ready) co_return;
  }
  const bool opened = co_await open();
  if (!opened) co_return;
  co_await loop();
  co_await finish();
}

boost::asio::awaitable<bool> Session::handshake() {
  std::size_t relaunches = 0;
  bool opt_out = true;
  for (;;) {
    auto attempt = race_cancel(s_.context.cancel,
                               initialize_attempt(s_.server.client, *clock_, opt_out, s_.client_version));
    auto outcome = co_await std::move(attempt);
    if (!outcome) {
      co_await end_early(DoneStatus::kInterrupted, std::nullopt);
      co_return false;
    }
    if (*outcome) break;
    const harness::HarnessError& error = outcome->error();
    if (!s_.server.client.is_closed()) {
      if (opt_out) {
        logger()->debug("initialize refused (" + error.message() + "); retrying without notification opt-outs");
        opt_out = false;
        continue;
      }
      std::string text = error.message();
      co_await end_early(DoneStatus::kErrored, std::move(text));
      co_return false;
    }
    std::string crash = co_await crash_description(s_.server);
    if (relaunches == kRelaunchBackoff.size()) {
      std::string text = "initialize: " + crash;
      co_await end_early(DoneStatus::kErrored, std::move(text));
      co_return false;
    }
    logger()->warn(log::event("app-server died before initialize; relaunching",
                              {{"attempt", std::to_string(relaunches + 1)}, {"error", crash}}));
    co_await stop_app_server(s_.server, s_.stop_grace);
    auto waiting = race_cancel(s_.context.cancel, pause(*clock_, kRelaunchBackoff[relaunches]));
    auto waited = co_await std::move(waiting);
    if (!waited) {
      (void)co_await send_done(DoneStatus::kInterrupted, std::nullopt);
      co_return false;
    }
    ++relaunches;
    auto relaunched = spawn_app_server(rt::Handle::current(), s_.executable, s_.request);
    if (!relaunched) {
      std::string text = relaunched.error().message();
      (void)co_await send_done(DoneStatus::kErrored, std::move(text));
      co_return false;
    }
    s_.server = std::move(*relaunched);
  }
  auto notifying = s_.server.client.notify("initialized");
  (void)co_await std::move(notifying);
  co_return true;
}

boost::asio::awaitable<bool> Session::open() {
  auto opening = race_cancel(s_.context.cancel,
                             open_thread(s_.server.client, thread_params_, s_.request.resume, s_.title, false,
                                         s_.request.prompt, s_.request.cwd));
  auto opened = co_await std::move(opening);
  if (!opened) {
    co_await end_early(DoneStatus::kInterrupted, std::nullopt);
    co_return false;
  }
  if (!*opened) {
    std::string text = co_await failure_description(opened->error(), s_.server);
    co_await end_early(DoneStatus::kErrored, std::move(text));
    co_return false;
  }
  OpenedThread& thread = **opened;
  thread_id_ = thread.thread_id;
  thread_model_ = thread.model;
  thread_effort_ = thread.reasoning_effort;
  plan_latch_ = thread.plan_mode;
  router_.emplace(thread_id_, hooks());
  router_->subagents() = std::move(thread.subagents);
  router_->idle = s_.idle;

  AgentEvent::SessionStarted started;
  started.harness = proto::HarnessId::Kind::Codex;
  started.model = s_.request.model.value_or("");
  started.cwd = s_.request.cwd;
  started.session_id = thread_id_;
  started.assistant_message_id = router_->assistant_message_id;
  AgentEvent event{std::move(started)};
  const bool sent = co_await send(std::move(event));
  if (!sent) {
    co_await stop_app_server(s_.server, s_.stop_grace);
    co_return false;
  }
  if (thread.restore_notice) {
    AgentEvent notice{AgentEvent::Error{*thread.restore_notice}};
    const bool noted = co_await send(std::move(notice));
    if (!noted) {
      co_await stop_app_server(s_.server, s_.stop_grace);
      co_return false;
    }
  }
  if (s_.idle) co_return true;

  auto params = turn_params(current_.prompt);
  auto command = command_request(current_.prompt, thread_id_);
  command_turn_ = command && command->has_value();
  auto starting = start_turn(std::move(params));
  auto turn = co_await std::move(starting);
  if (!turn) {
    std::string text = co_await failure_description(turn.error(), s_.server);
    co_await end_early(DoneStatus::kErrored, std::move(text));
    co_return false;
  }
  turns_.adopt_started(*turn);
  router_->idle = false;
  co_return true;
}

boost::asio::awaitable<void> Session::loop() {
  // Stands in for a control the run does not offer (its bit is off anyway).
  rt::Sleep never(*clock_, rt::Clock::TimePoint::max());
  for (;;) {
    if (consumer_gone_) break;
    auto incoming = s_.server.incoming.recv_source(rt::OnClosed::counts);
    std::optional<rt::RecvSource<harness::SteerMessage>> steer;
    if (steer_open_) steer.emplace(s_.context.steer->recv_source(rt::OnClosed::counts));
    std::optional<rt::NotifiedSource> interrupt;
    if (s_.context.stop_turn) interrupt.emplace(s_.context.stop_turn->source());
    std::optional<rt::NotifiedSource> stop_request;
    if (s_.context.background) stop_request.emplace(s_.context.background->stop_signal().source());
    auto cancel = s_.context.cancel.source();
    rt::Sleep listing_timer(*clock_, listing_timer_ ? listing_timer_->first : rt::Clock::TimePoint::max());
    std::optional<rt::OneshotSource<TerminalListing>> listing;
    if (listing_) listing.emplace(listing_->source(rt::OnClosed::counts));
    auto gone = s_.events.receiver_gone();

    std::array<rt::Source*, 8> sources = {&incoming,
                                         steer ? static_cast<rt::Source*>(&*steer) : &never,
                                         interrupt ? static_cast<rt::Source*>(&*interrupt) : &never,
                                         stop_request ? static_cast<rt::Source*>(&*stop_request) : &never,
                                         &cancel,
                                         &listing_timer,
                                         listing ? static_cast<rt::Source*>(&*listing) : &never,
                                         &gone};
    std::uint64_t disabled = 0;
    auto off = [&](std::size_t i, bool enabled) {
      if (!enabled) disabled |= (1ull << i);
    };
    off(1, steer.has_value() && !cancelled_);
    off(2, interrupt.has_value() && !cancelled_);
    off(3, stop_request.has_value() && !cancelled_);
    off(4, !cancelled_);
    off(5, listing_timer_.has_value());
    off(6, listing.has_value());

    const std::size_t which = co_await rt::select_random(std::span<rt::Source* const>(sources), disabled);
    Flow flow = Flow::kGo;
    switch (which) {
      case 0: {
        auto message = incoming.take();
        if (!message) {
          flow = Flow::kEnd;
          break;
        }
        flow = co_await on_incoming(std::move(*message));
        break;
      }
      case 1: {
        auto message = steer->take();
        if (!message) {
          steer_open_ = false;
          if (router_->idle && !turns_.current() && follow_ups_.empty()) flow = Flow::kEnd;
          break;
        }
        flow = co_await on_steer(std::move(*message));
        break;
      }
      case 2:
        flow = co_await on_interrupt();
        break;
      case 3: {
        while (auto id = s_.context.background->take_stop_request()) on_stop_request(*id);
        break;
      }
      case 4:
        flow = co_await on_cancel();
        break;
      case 5:
        on_listing_timer();
        break;
      case 6:
        on_listing(listing->take());
        break;
      case 7:
        consumer_gone_ = true;
        flow = Flow::kEnd;
        break;
      default:
        break;
    }
    if (flow == Flow::kEnd) break;
  }
}

boost::asio::awaitable<void> Session::finish() {
  if (!consumer_gone_ && !s_.events.is_closed()) {
    if (!cancelled_ && !router_->idle) {
      std::string crash = co_await crash_description(s_.server);
      std::string error = router_->pending_error ? *router_->pending_error + "\n\n" + crash : crash;
      (void)co_await send_done(DoneStatus::kErrored, std::move(error));
    } else if (cancelled_ && !cancel_reported_) {
      (void)co_await send_done(DoneStatus::kInterrupted, std::nullopt);
    }
  }
  s_.server.client.stop();
  if (s_.server.child) {
    auto stopping = agentproc::stop_agent(rt::Handle::current(), descendants_, s_.stop_grace, s_.server.child->inner());
    co_await std::move(stopping);
  }
  if (escalation_) escalation_->abort();
}

}  // namespace internal

boost::asio::awaitable<void> run_session(SessionStart start) {
  internal::Session session(std::move(start));
  co_await session.run();
}

}  // namespace quarn::codex
