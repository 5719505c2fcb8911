// The turn driver's warm starts, failures, retries and idle reaper
// (engine/run/internal/turn_driver.h).
#include "engine/run/internal/turn_driver.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarn::engine::run::internal {

// ---- warm start ----

boost::asio::awaitable<void> Driver::take_warm() {
  auto taking = rt::spawn(r_.warm->take(r_.chat_id, r_.harness_id));
  auto taken = taking.done_source();
  auto cancel = r_.cancel.source();
  const std::size_t which = co_await rt::select_biased(cancel, *taken);
  if (which == 0) {
    taking.abort();
    auto ending = r_.warm->end(r_.chat_id);
    co_await std::move(ending);
    co_return;
  }
  auto joined = co_await taking.join();
  if (joined && *joined) warm_ = std::move(**joined);
  if (warm_ && warm_->prepared->side_chats_only != r_.side_chats_only) {
    auto discarding = discard_warm("native subagents switched");
    co_await std::move(discarding);
  }
}

boost::asio::awaitable<void> Driver::discard_warm(std::string why) {
  if (!warm_) co_return;
  WarmStart taken = std::move(*warm_);
  warm_.reset();
  auto discarding = r_.warm->discard(r_.harness, std::move(taken), r_.chat_id, std::move(why));
  co_await std::move(discarding);
}

// ---- failures and retries ----

boost::asio::awaitable<bool> Driver::start_failure_transient(const harness::HarnessError& error) {
  if (r_.idle_start || r_.start_attempt >= kRetryDelays.size()) co_return false;
  if (transient_kind(error)) co_return true;
  if (!permission_denied(error)) co_return false;
  // Permission denied while the agent's program is being replaced.
  bool replaced = false;
  try {
    auto asking = rt::spawn_blocking(ReplacedRecently{r_.cli_replaced_recently, r_.harness});
    replaced = co_await std::move(asking);
  } catch (const std::exception&) {
    replaced = false;
  }
  co_return replaced;
}

boost::asio::awaitable<void> Driver::start_failed(harness::HarnessError error) {
  const std::string& chat = r_.chat_id;
  ended_ = true;
  auto judging = start_failure_transient(error);
  const bool transient = co_await std::move(judging);
  const std::string text = error.message();
  if (!transient) {
    lg()->warn(log::event("run failed to start", {{"chat", chat}, {"harness", r_.harness_id.slug()}, {"error", text}}));
    parts_.push_back(doc::MessagePart{std::string(kStartFailureId), doc::ErrorPart{text}});
    if (!segment_) message_start_ms_ = r_.now_ms();
    if (auto f = finish(doc::MessageStatus::Complete); !f) {
      lg()->warn(log::event("start failure entry failed", {{"chat", chat}, {"error", f.error().message()}}));
    }
    r_.sessions->publish(chat, AgentEvent{AgentEvent::Error{text}});
    r_.sessions->publish(chat, done_event(DoneStatus::kErrored, text));
    r_.sessions->remove_run(chat, r_.run_id);
    r_.sessions->set_status_with_completion(chat, SessionStatus::kErrored, false, std::nullopt, std::nullopt);
    r_.sessions->flush_journal(chat);
    co_return;
  }

  const auto delay = kRetryDelays[r_.start_attempt];
  lg()->warn(log::event("run failed to start; retrying (transient)",
                        {{"chat", chat},
                         {"harness", r_.harness_id.slug()},
                         {"error", text},
                         {"attempt", static_cast<std::int64_t>(r_.start_attempt) + 1},
                         {"delay_ms", static_cast<std::int64_t>(delay.count())}}));
  auto waiting = retry_wait(delay);
  bool stopped = co_await std::move(waiting);
  stopped = stopped || r_.sessions->shutting_down();
  if (segment_) {
    if (auto f = finish(doc::MessageStatus::Complete); !f) {
      lg()->warn(log::event("setup entry finish failed", {{"chat", chat}, {"error", f.error().message()}}));
    }
  }
  if (!r_.sessions->owns_run(chat, r_.run_id)) co_return;  // replaced or ended meanwhile
  if (stopped) {
    const bool cut = r_.sessions->mark_shutdown_cut(chat, r_.run_id);
    r_.sessions->remove_run(chat, r_.run_id);
    r_.sessions->publish(chat, done_event(DoneStatus::kInterrupted, sessions::shutdown_interruption(cut)));
    r_.sessions->set_status_with_completion(chat, SessionStatus::kIdle, false, std::nullopt,
                                            DoneStatus::kInterrupted);
    co_return;
  }
  r_.sessions->remove_run(chat, r_.run_id);
  if (r_.revival) r_.sessions->restore_revival(chat, *r_.revival);
  if (r_.follow_ups) {
    r_.follow_ups->redispatch(chat, r_.harness_id, r_.dispatched_request, r_.user_message_id, r_.crash_retry,
                              static_cast<std::uint8_t>(r_.start_attempt + 1), r_.stop_count);
  }
}

boost::asio::awaitable<bool> Driver::retry_wait(Clock::Duration delay) {
  if (!r_.stop_rx) {
    auto pause = rt::sleep_for(clock_, delay);
    co_await std::move(pause);
    co_return false;
  }
  const TimePoint deadline = clock_.now() + delay;
  for (;;) {
    if (r_.stop_rx.get()) co_return true;
    if (clock_.now() >= deadline) co_return false;
    auto timer = rt::sleep_until(clock_, deadline);
    auto sleeping = rt::spawn(std::move(timer));
    auto slept = sleeping.done_source();
    auto changed = r_.stop_rx.changed_source();
    const std::size_t which = co_await rt::select_biased(changed, *slept);
    if (which != 0) co_return false;
    sleeping.abort();
    if (!changed.changed()) {  // the stop signal's sender is gone
      auto rest = rt::sleep_until(clock_, deadline);
      co_await std::move(rest);
      co_return false;
    }
  }
}

bool Driver::crash_retry_due(const AgentEvent::Done& done) const {
  return r_.resume_found && !r_.idle_start && !r_.crash_retry && !session_started_ && parts_.empty() &&
         !stopping_ && done.status == DoneStatus::kErrored;
}

void Driver::crash_retry(const AgentEvent::Done& done) {
  const std::string& chat = r_.chat_id;
  proto::RunRequest request = r_.dispatched_request;
  if (done.error && sessions::resume_rejected(*done.error)) {
    lg()->warn(log::event("provider no longer has the resumed session; retrying once in a fresh one",
                          {{"chat", chat}}));
    r_.sessions->reject_resume(chat, r_.request.resume, r_.harness_id, r_.request.cwd);
    if (request.resume == r_.request.resume) request.resume.reset();
  } else {
    lg()->warn(log::event("run died before session start; retrying once (resume kept)", {{"chat", chat}}));
  }
  if (r_.revival) r_.sessions->restore_revival(chat, *r_.revival);
  r_.sessions->remove_run(chat, r_.run_id);
  if (r_.follow_ups) {
    r_.follow_ups->redispatch(chat, r_.harness_id, std::move(request), r_.user_message_id, true, 0, r_.stop_count);
  }
  r_.sessions->flush_journal(chat);
  r_.cancel.cancel();
  stream_.reset();
  ended_ = true;
}

// ---- the idle reaper ----

void Driver::rearm_idle() {
  const ViewState view = r_.sessions->view_state(r_.chat_id);
  idle_rearm_ = clock_.now() + (view.viewed ? idle_.viewed : idle_.unviewed);
}

std::optional<std::string> Driver::reason_to_wait() {
  if (waiting_) return std::string("the agent waits on background work");
  if (auto scheduled = self_scheduled_.pending(clock_.now())) return std::string(*scheduled);
  if (r_.sessions->awaiting_input(r_.chat_id)) return std::string("a question waits on the person");
  return std::nullopt;
}

boost::asio::awaitable<void> Driver::reap_idle() {
  const std::string& chat = r_.chat_id;
  if (slot_holds() != 0) co_return;
  if (r_.background_running->load(std::memory_order_acquire) != 0) {
    lg()->info(log::event("idle reaper deferred: the agent reports background work", {{"chat", chat}}));
    idle_deferred_ = true;
    rearm_idle();
    co_return;
  }
  if (std::exchange(idle_deferred_, false)) {
    rearm_idle();  // one quiet interval after background work
    co_return;
  }
  if (const std::optional<std::string> why = reason_to_wait()) {
    lg()->info(log::event("idle reaper deferred", {{"chat", chat}, {"why", *why}}));
    rearm_idle();
    co_return;
  }
  const std::uint32_t pid = r_.agent_pid->load(std::memory_order_acquire);
  if (pid != 0) {
    auto checking = lingering_children(static_cast<int>(pid));
    const std::vector<std::string> lingering = co_await std::move(checking);
    if (!lingering.empty()) {
      std::string listed;
      for (const std::string& child : lingering) listed += (listed.empty() ? "" : ", ") + child;
      lg()->info(log::event("idle reaper deferred: the agent's process runs children it didn't report",
                            {{"chat", chat}, {"lingering", listed}}));
      rearm_idle();
      co_return;
    }
  }
  lg()->info(log::event("reaping idle persistent session",
                        {{"chat", chat}, {"live_subagents", static_cast<std::int64_t>(running_subagents())}}));
  if (r_.sessions->owns_run(chat, r_.run_id)) r_.cancel.cancel();
  end_run(SessionStatus::kIdle);
}

boost::asio::awaitable<std::vector<std::string>> Driver::lingering_children(int pid) {
  if (configured_mcp_) {
    rt::JoinHandle<std::vector<proto::McpServer>> asking = std::move(*configured_mcp_);
    configured_mcp_.reset();
    auto answered = co_await asking.join();
    if (answered) {
      for (const proto::McpServer& server : *answered) known_mcp_.push_back({server.command, server.args});
    }
  }
  std::vector<std::string> lingering;
  try {
    auto checking = rt::spawn_blocking(CheckChildren{r_.children_check, pid, known_mcp_});
    lingering = co_await std::move(checking);
  } catch (const std::exception&) {
    lingering = {std::string(kChildrenCheckFailed)};
  }
  co_return lingering;
}

}  // namespace quarn::engine::run::internal
