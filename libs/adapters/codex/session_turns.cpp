// The session's loop steps: notifications and turn ends, steering and
// interrupts, cancellation and the background-command table.
#include <spdlog/spdlog.h>

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Awaited calls are bound to a local first: g++ 12 may destroy the temporaries
// of a co_await expression twice.

#include "adapters/codex/config.h"
#include "adapters/codex/internal/read.h"
#include "adapters/codex/internal/session_state.h"
#include "adapters/codex/server_requests.h"
#include "adapters/codex/turn_input.h"
#include "adapters/codex/internal/log.h"
#include "base/log/logger.h"
#include "base/time.h"
#include "harness/background.h"
#include "harness/codex/turn_helpers.h"

namespace quarn::codex::internal {

using harness::HarnessError;
using proto::AgentEvent;
using proto::DoneStatus;

namespace {


constexpr std::chrono::seconds kListingDelay{3};

bool is_turn_end(std::string_view method) {
  return method == "turn/completed" || method == "turn/failed" || method == "turn/aborted";
}

// Whether `text` is a plain prompt (not a Codex command, nor one that can't be sent).
bool plain_prompt(std::string_view text, std::string_view thread_id) {
  auto command = command_request(text, thread_id);
  return command && !command->has_value();
}

}  // namespace

json::Object Session::turn_params(std::string_view text) {
  TurnSettings turn{thread_id_, s_.title, text, thread_model_, thread_effort_};
  return turn_start_params(turn, current_, plan_latch_);
}

boost::asio::awaitable<std::expected<std::string, HarnessError>> Session::start_turn(json::Object params) {
  const json::Value value(params);
  std::string text;
  if (const auto* t = at_pointer(value, "/input/0/text"); t && t->is_string()) text = std::string(t->get_string());
  const std::string thread = any_text(member(value, "threadId")).value_or("");
  auto command = command_request(text, thread);
  if (!command) co_return std::unexpected(std::move(command.error()));
  std::string method = "turn/start";
  json::Value body(std::move(params));
  if (*command) {
    const auto* input = member(value, "input");
    if (input && input->is_array() && input->get_array().size() >= 2)
      co_return std::unexpected(HarnessError::protocol(std::string(kCommandWithSkills)));
    method = (*command)->method;
    body = json::Value(std::move((*command)->params));
  }
  auto asking = s_.server.client.request(std::move(method), std::move(body));
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const auto* turn = member(*answer, "turn");
  co_return turn ? any_text(member(*turn, "id")).value_or("") : std::string();
}

boost::asio::awaitable<Flow> Session::start_follow_up(std::string text) {
  auto params = turn_params(text);
  command_turn_ = !plain_prompt(text, thread_id_);
  auto starting = start_turn(std::move(params));
  auto turn = co_await std::move(starting);
  if (!turn) {
    AgentEvent failed{AgentEvent::Error{"Steering failed: " + turn.error().message()}};
    (void)co_await send(std::move(failed));
    co_return Flow::kEnd;
  }
  turns_.adopt_started(*turn);
  router_->idle = false;
  const bool sent = co_await send_steered();
  co_return sent ? Flow::kGo : Flow::kEnd;
}

boost::asio::awaitable<Flow> Session::on_incoming(harness::jsonrpc::Incoming message) {
  using Kind = harness::jsonrpc::Incoming::Kind;
  if (message.kind == Kind::Request) {
    const proto::AccessMode access = effective_access(current_);
    auto answering = handle_server_request(s_.server.client, std::move(message.id), std::move(message.method),
                                           std::move(message.params), access, s_.context.ask, gate_);
    co_await std::move(answering);
    co_return Flow::kGo;
  }
  if (message.kind != Kind::Notification) co_return Flow::kEnd;
  auto handling = on_notification(message.method, message.params);
  const Flow flow = co_await std::move(handling);
  co_return flow;
}

boost::asio::awaitable<Flow> Session::on_notification(const std::string& method, const json::Value& params) {
  const auto thread = normalize::notification_thread_id(method, params);
  const bool child = thread && !thread->empty() && *thread != thread_id_;
  const bool own = !child || normalize::route_child_notification(method) == 2;
  if (own && method == "turn/started") {
    auto step = on_turn_started(normalize::turn_id(params));
    const Flow flow = co_await std::move(step);
    co_return flow;
  }
  if (own && is_turn_end(method)) {
    const std::string id = normalize::turn_id(params);
    if (method == "turn/completed") {
      auto step = on_turn_completed(id, params);
      const Flow flow = co_await std::move(step);
      co_return flow;
    }
    if (method == "turn/failed") {
      auto step = on_turn_failed(id, params);
      const Flow flow = co_await std::move(step);
      co_return flow;
    }
    auto step = on_turn_aborted(id);
    const Flow flow = co_await std::move(step);
    co_return flow;
  }
  auto events = router_->notification(method, params, normalize::unix_now());
  const bool sent = co_await send_all(std::move(events));
  co_return sent ? Flow::kGo : Flow::kEnd;
}

boost::asio::awaitable<Flow> Session::on_turn_started(const std::string& id) {
  if (router_->idle && !id.empty() && !turns_.is_completed(id)) {
    // The app server started a turn by itself: a new assistant message begins.
    router_->idle = false;
    const bool sent = co_await send_steered();
    if (!sent) co_return Flow::kEnd;
  }
  turns_.note_started(id);
  const bool pending = std::exchange(interrupt_pending_, false);
  if (pending && turns_.current()) send_turn_interrupt(s_.server.client, thread_id_, *turns_.current());
  co_return Flow::kGo;
}

boost::asio::awaitable<Flow> Session::on_turn_completed(const std::string& id, const json::Value& params) {
  if (!turns_.settles(id)) {
    logger()->debug(log::event("stale turn/completed ignored (not the turn in flight)", {{"turn", id}}));
    turns_.note_completed(id);
    co_return Flow::kGo;
  }
  turns_.note_completed(id);
  interrupt_pending_ = false;
  bool interrupted = false;
  if (!cancelled_ && !interrupt_requested_) {
    const auto* status = at_pointer(params, "/turn/status");
    interrupted = status && status->is_string() && status->get_string() == "interrupted";
  }
  interrupted = interrupted || cancelled_ || interrupt_requested_;
  if (interrupted) last_interrupted_ = id;
  publish();

  normalize::Events out = report_steers(pending_steers_.size());
  if (auto usage = router_->end_turn()) out.push_back(std::move(*usage));
  const auto now = normalize::unix_now();
  auto settled = normalize::settle_turn_error(params, std::exchange(router_->pending_error, std::nullopt),
                                              router_->rate_limits, now);
  DoneStatus status = DoneStatus::kCompleted;
  if (interrupted) {
    status = DoneStatus::kInterrupted;
    arm_listing(id);
  } else if (settled.failure) {
    status = DoneStatus::kErrored;
  } else if (settled.pending) {
    out.push_back(AgentEvent{AgentEvent::Error{std::move(*settled.pending)}});
  }
  const bool sent = co_await send_all(std::move(out));
  if (!sent) co_return Flow::kEnd;
  router_->idle = true;
  interrupt_requested_ = false;
  std::optional<std::string> error;
  if (status == DoneStatus::kErrored) error = std::move(settled.failure);
  const bool done = co_await send_done(status, std::move(error));
  if (!done) co_return Flow::kEnd;
  if (cancelled_) {
    cancel_reported_ = true;
    co_return Flow::kEnd;
  }
  command_turn_ = false;
  if (!follow_ups_.empty()) {
    FollowUp next = std::move(follow_ups_.front());
    follow_ups_.pop_front();
    if (next.request) current_ = std::move(*next.request);
    auto starting = start_follow_up(std::move(next.text));
    const Flow flow = co_await std::move(starting);
    co_return flow;
  }
  co_return steer_open_ ? Flow::kGo : Flow::kEnd;
}

boost::asio::awaitable<Flow> Session::on_turn_failed(const std::string& id, const json::Value& params) {
  const bool settles = turns_.settles(id);
  turns_.note_completed(id);
  if (!settles) co_return Flow::kGo;
  interrupt_pending_ = false;
  pending_steers_.clear();
  auto pending = std::exchange(router_->pending_error, std::nullopt);
  if (auto usage = router_->end_turn()) {
    const bool sent = co_await send(std::move(*usage));
    if (!sent) co_return Flow::kEnd;
  }
  router_->idle = true;
  const bool requested = std::exchange(interrupt_requested_, false);
  if (requested && !cancelled_) {
    const bool sent = co_await send_done(DoneStatus::kInterrupted, std::nullopt);
    co_return sent ? Flow::kGo : Flow::kEnd;
  }
  if (cancelled_) {
    cancel_reported_ = true;
    (void)co_await send_done(DoneStatus::kInterrupted, std::nullopt);
    co_return Flow::kEnd;
  }
  auto message = normalize::turn_error_message(params, router_->rate_limits, normalize::unix_now());
  if (!message) message = std::move(pending);
  std::string text = harness::codex::turn_failure_text(std::move(message));
  (void)co_await send_done(DoneStatus::kErrored, std::move(text));
  co_return Flow::kEnd;
}

boost::asio::awaitable<Flow> Session::on_turn_aborted(const std::string& id) {
  const bool settles = turns_.settles(id);
  turns_.note_completed(id);
  if (!settles) co_return Flow::kGo;
  interrupt_pending_ = false;
  pending_steers_.clear();
  router_->pending_error.reset();
  (void)router_->end_turn();
  router_->idle = true;
  arm_listing(id);
  last_interrupted_ = id;
  publish();
  const bool requested = std::exchange(interrupt_requested_, false);
  const bool sent = co_await send_done(DoneStatus::kInterrupted, std::nullopt);
  if (requested && !cancelled_) co_return sent ? Flow::kGo : Flow::kEnd;
  if (cancelled_) cancel_reported_ = true;
  co_return Flow::kEnd;
}

boost::asio::awaitable<Flow> Session::on_steer(harness::SteerMessage message) {
  if (!router_->idle) {
    const bool steerable =
        follow_ups_.empty() && !command_turn_ && !message.request && plain_prompt(message.text, thread_id_);
    if (!steerable) {
      follow_ups_.push_back(FollowUp{std::move(message.text), std::move(message.request)});
      co_return Flow::kGo;
    }
  }
  if (message.request) current_ = std::move(*message.request);
  if (!turns_.current()) {
    auto starting = start_follow_up(std::move(message.text));
    const Flow flow = co_await std::move(starting);
    co_return flow;
  }
  const std::string expected = *turns_.current();
  const std::string client_id = new_message_id();
  json::Object params;
  params["threadId"] = thread_id_;
  params["expectedTurnId"] = expected;
  params["clientUserMessageId"] = client_id;
  params["input"] = prompt_input(message.text);
  auto asking = s_.server.client.request("turn/steer", json::Value(std::move(params)));
  auto answer = co_await std::move(asking);
  if (answer) {
    pending_steers_.emplace_back(client_id);
    co_return Flow::kGo;
  }
  logger()->debug("turn/steer rejected (queued as next turn): " + answer.error().message());
  if (turns_.current() == expected && !turns_.is_completed(expected)) {
    follow_ups_.push_back(FollowUp{std::move(message.text), std::nullopt});
    co_return Flow::kGo;
  }
  auto starting = start_follow_up(std::move(message.text));
  const Flow flow = co_await std::move(starting);
  co_return flow;
}

normalize::Events Session::report_steers(std::size_t count) {
  normalize::Events out;
  for (std::size_t i = 0; i < count && !pending_steers_.empty(); ++i) {
    pending_steers_.pop_front();
    auto [previous, next] = rotate(router_->assistant_message_id);
    out.push_back(AgentEvent{AgentEvent::Steered{std::move(previous), std::move(next)}});
  }
  return out;
}

normalize::Events Session::steered_item(const json::Value& item) {
  const auto client_id = any_text(member(item, "clientId"));
  for (std::size_t i = 0; i < pending_steers_.size(); ++i) {
    if (pending_steers_[i] == client_id) return report_steers(i + 1);
  }
  return {};
}

boost::asio::awaitable<Flow> Session::on_interrupt() {
  follow_ups_.clear();
  if (!turns_.current() || router_->idle) {
    router_->idle = true;
    const bool sent = co_await send_done(DoneStatus::kInterrupted, std::nullopt);
    co_return sent ? Flow::kGo : Flow::kEnd;
  }
  interrupt_requested_ = true;
  if (turns_.noted()) {
    send_turn_interrupt(s_.server.client, thread_id_, *turns_.current());
  } else {
    interrupt_pending_ = true;
  }
  co_return Flow::kGo;
}

boost::asio::awaitable<Flow> Session::on_cancel() {
  cancelled_ = true;
  interrupt_requested_ = true;
  const bool running = s_.server.child && !s_.server.child->inner().try_wait();
  if (running) {
    auto collecting = agentproc::collect_tree(rt::Handle::current(), s_.server.child->pid());
    auto tree = co_await std::move(collecting);
    agentproc::merge_tracked(descendants_, tree);
  }
  if (!turns_.current()) co_return Flow::kEnd;
  rt::spawn(interrupt_on_cancel(thread_id_, *turns_.current(), s_.server.client));
  if (running) {
    // A newer escalation takes the place of an earlier one, which runs on.
    auto escalating = rt::spawn(escalate_interrupt(s_.terminate_delay, s_.stop_grace,
                                                   signal_target(s_.server.child->pid())));
    escalation_ = escalating.abort_handle();
  }
  co_return Flow::kGo;
}

void Session::publish() {
  if (s_.context.background)
    publish_background(*s_.context.background, open_, turns_.current(), last_interrupted_);
}

void Session::arm_listing(const std::string& turn_id) {
  listing_timer_.emplace(clock_->now() + kListingDelay, turn_id);
}

normalize::Events Session::command_item(bool completed, const json::Value& item) {
  const std::string id = any_text(member(item, "id")).value_or("");
  if (!completed) {
    OpenCommand entry;
    entry.process_id = any_text(member(item, "processId"));
    entry.turn_id = turns_.current();
    entry.command = shown_command(any_text(member(item, "command")).value_or(""));
    entry.started_at = base::system_clock().now();
    const bool added = open_.insert_or_assign(id, std::move(entry)).second;
    if (added) {
      if (s_.context.background_running) s_.context.background_running->store(static_cast<std::uint32_t>(open_.size()));
      publish();
    }
    return {};
  }
  if (s_.context.background) s_.context.background->clear_output(id);
  if (open_.erase(id) > 0) {
    if (s_.context.background_running) s_.context.background_running->store(static_cast<std::uint32_t>(open_.size()));
    publish();
  }
  return {};
}

normalize::Events Session::command_output(const json::Value& params) {
  const auto id = any_text(member(params, "itemId"));
  const auto delta = any_text(member(params, "delta"));
  if (id && delta && open_.contains(*id) && s_.context.background) s_.context.background->append_output(*id, *delta);
  return {};
}

void Session::on_stop_request(const std::string& item_id) {
  auto it = open_.find(item_id);
  if (it == open_.end()) return;
  if (!it->second.process_id) {
    logger()->debug(log::event("no process id to terminate", {{"item", item_id}}));
    return;
  }
  rt::spawn(terminate_background_terminal(thread_id_, *it->second.process_id, s_.server.client));
  if (!listing_timer_ && !listing_ && it->second.turn_id) arm_listing(*it->second.turn_id);
}

void Session::on_listing_timer() {
  auto [deadline, turn] = std::move(*listing_timer_);
  listing_timer_.reset();
  auto [tx, rx] = rt::oneshot<TerminalListing>();
  rt::spawn(background_terminals(std::move(turn), thread_id_, s_.server.client, std::move(tx)));
  listing_ = std::move(rx);  // an earlier listing's reply is no longer awaited
}

void Session::on_listing(std::optional<TerminalListing> listing) {
  listing_.reset();
  if (!listing) return;
  prune_open_commands(open_, listing->key, listing->ids, s_.context.background.get());
  if (s_.context.background_running) s_.context.background_running->store(static_cast<std::uint32_t>(open_.size()));
  if (last_interrupted_ == listing->key) last_interrupted_.reset();
  publish();
}

}  // namespace quarn::codex::internal
