// The session's steering, stops, cancel, relaunch and end
// (adapters/claude/session_impl.h).
#include "adapters/claude/session_impl.h"

// g++ 12 reports the coroutine frames' own delete as mismatched (a false alarm).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarn::claude::internal {

bool Session::send_mode(rt::Clock::TimePoint deadline) {
  ++mode_counter_;
  std::string id = std::string(kModeIdPrefix) + std::to_string(mode_counter_);
  std::string mode = permission_mode_name(current_);
  pending_controls_[id] = PendingControl{"permission mode", json::Value(mode), deadline};
  return queue_line(set_permission_mode_line(id, mode));
}

boost::asio::awaitable<Flow> Session::on_steer(std::optional<harness::SteerMessage> msg) {
  if (!msg) {
    steer_open_ = false;
    (void)process_.stdin_.send(StdinClose{});
    co_return Flow::kGo;
  }
  activity_since_stop_ = true;
  const bool drift = !turn_open_ && reported_mode_ && *reported_mode_ != permission_mode_name(current_);
  bool ok = true;
  if (msg->request) {
    ++model_counter_;
    const bool force = std::exchange(force_resend_, false);
    const auto deadline = now() + kControlDeadline;
    const proto::RunRequest& next = *msg->request;
    const auto next_model = model_arg(next);
    const bool send_model = force || next_model != model_arg(current_);
    json::Value next_settings = flag_settings(next);
    const bool send_settings = force || next_settings != flag_settings(current_);
    const bool send_mode_now = force || drift || permission_mode_name(next) != permission_mode_name(current_);
    if (send_model) {
      std::string id = std::string(kModelIdPrefix) + std::to_string(model_counter_);
      pending_controls_[id] =
          PendingControl{"model", next_model ? json::Value(*next_model) : json::Value(nullptr), deadline};
      ok = queue_line(set_model_request_line(id, next_model)) && ok;
    }
    if (send_settings) {
      std::string id = std::string(kSettingsIdPrefix) + std::to_string(model_counter_);
      pending_controls_[id] = PendingControl{"settings", next_settings, deadline};
      ok = queue_line(apply_flag_settings_line(id, next_settings)) && ok;
    }
    current_ = next;
    if (send_mode_now) ok = send_mode(now() + kControlDeadline) && ok;
  } else if (drift) {
    ok = send_mode(now() + kControlDeadline);
  }
  std::string uuid = base::new_uuid_v4_text();
  auto images = load_image_blocks(msg->attachments);
  std::string text = current_.reasoning ? catalog::apply_ultrathink(*current_.reasoning, msg->text) : msg->text;
  std::string line = steer_message_line_with_images(text, uuid, open_tool_calls_.empty(), images);
  pending_steers_.push_back(uuid);
  commands_.map[uuid] = CommandState::kSent;
  turn_open_ = true;
  ok = queue_line(std::move(line)) && ok;
  co_return ok ? Flow::kGo : Flow::kEnd;
}

boost::asio::awaitable<Flow> Session::on_stop_turn() {
  ++stop_counter_;
  std::string id = std::string(kStopTurnIdPrefix) + std::to_string(stop_counter_);
  pending_steers_.clear();
  std::erase_if(commands_.map, [](const auto& kv) { return kv.second != CommandState::kStarted; });
  pending_stop_ = id;
  stop_deadline_.reset();
  stopped_at_.reset();
  if (!queue_line(stop_turn_request_line(id))) co_return Flow::kEnd;
  if (held_done_) {
    AgentEvent done = std::move(*held_done_);
    held_done_.reset();
    std::get<AgentEvent::Done>(done.event).status = proto::DoneStatus::kInterrupted;
    stopped_done_ = std::move(done);
  }
  co_return Flow::kGo;
}

boost::asio::awaitable<Flow> Session::on_stop_task(std::string task_id) {
  ++stop_task_counter_;
  std::string id = std::string(kStopTaskIdPrefix) + std::to_string(stop_task_counter_);
  co_return queue_line(stop_task_request_line(id, task_id)) ? Flow::kGo : Flow::kEnd;
}

boost::asio::awaitable<Flow> Session::on_stop_deadline() {
  stop_deadline_.reset();
  if (!pending_stop_) co_return Flow::kGo;
  pending_stop_.reset();
  AgentEvent end = stopped_done_ ? std::move(*stopped_done_) : interrupted_done();
  stopped_done_.reset();
  for (auto& e : normalizer_.settle_typed_fork(proto::DoneStatus::kInterrupted)) {
    const bool ok = co_await send_event(std::move(e));
    if (!ok) co_return Flow::kEnd;
  }
  const bool ok = co_await send_event(std::move(end));
  if (!ok) co_return Flow::kEnd;
  open_tool_calls_.clear();
  turn_open_ = false;
  stopped_at_ = now();
  activity_since_stop_ = false;
  co_return Flow::kGo;
}

boost::asio::awaitable<Flow> Session::on_held_deadline() {
  std::erase_if(commands_.map, [](const auto& kv) { return kv.second != CommandState::kStarted; });
  const Flow f = co_await rotate_steers(pending_steers_.size());
  if (f == Flow::kEnd) co_return f;
  if (held_done_) {
    AgentEvent done = std::move(*held_done_);
    held_done_.reset();
    const bool ok = co_await send_event(std::move(done));
    if (!ok) co_return Flow::kEnd;
    turn_open_ = false;
  }
  co_return Flow::kGo;
}

boost::asio::awaitable<Flow> Session::on_fork_tail() {
  if (!fork_tail_) co_return Flow::kGo;
  for (const auto& record : fork_tail_->read()) {
    for (auto& e : normalizer_.fork_record(record)) {
      const bool ok = co_await send_event(std::move(e));
      if (!ok) co_return Flow::kEnd;
    }
  }
  co_return Flow::kGo;
}

void Session::on_control_deadline() {
  const auto t = now();
  for (auto it = pending_controls_.begin(); it != pending_controls_.end();) {
    if (it->second.deadline <= t) {
      lg()->warn(log::event("control request unanswered", {{"request", it->first}}));
      it = pending_controls_.erase(it);
    } else {
      ++it;
    }
  }
  force_resend_ = true;
}

boost::asio::awaitable<Flow> Session::on_cancel() {
  cancelled_ = true;
  const bool running = !child_reaped();
  if (running) tracked_ = co_await agentproc::collect_tree(rt::Handle::current(), process_.pid());
  (void)queue_line(interrupt_request_line(kInterruptRequestId));
  if (running) {
    auto& inner = process_.child->inner();
    const int pid = inner.pid();
    const int target = inner.process_group() == pid ? -pid : pid;
    escalation_.emplace(rt::spawn(interrupt_escalation(lock_dir_, config_.interrupt_grace, target,
                                                       config_.shutdown_grace))
                            .abort_handle());
  }
  co_return Flow::kGo;
}

boost::asio::awaitable<bool> Session::resume_check() {
  if (resuming_ && !cancelled_ && !normalizer_.init_seen()) {
    co_await process_.stderr_tail.settle();
    auto tail = process_.stderr_tail.snapshot();
    if (tail && tail->find("No conversation found") != std::string::npos) {
      resuming_ = false;
      relaunch_requested_ = true;
      co_return true;
    }
  }
  co_return false;
}

boost::asio::awaitable<void> Session::settle_if_running() {
  if (!process_.child) co_return;
  auto& inner = process_.child->inner();
  if (inner.exit_status()) co_return;
  auto status = inner.try_wait();
  if (!status) co_await agentproc::refresh_lock::settle(lock_dir_, refresh_lock::kSettleLimit);
}

boost::asio::awaitable<bool> Session::relaunch() {
  relaunch_requested_ = false;
  std::vector<StdinMsg> saved;
  if (auto& rec = process_.stdin_.record()) saved = std::move(*rec);
  process_.stdin_.record().reset();
  co_await settle_if_running();
  if (process_.child) co_await process_.child->shutdown(config_.shutdown_grace);
  shells_ = BackgroundShells(base::system_clock());
  if (controls_.background) controls_.background->set({});
  proto::RunRequest fresh = launch_request_;
  fresh.resume.reset();
  auto launched = launch(config_.executable, fresh, title_, config_.launch);
  if (!launched) {
    EventItem failure = std::unexpected(std::move(launched.error()));
    (void)co_await send(std::move(failure));
    co_return false;
  }
  reader_.abort();
  process_ = std::move(*launched);
  publish_pid(child_reaped() ? 0 : process_.pid());
  start_reader();
  for (auto& m : saved)
    if (!process_.stdin_.send(std::move(m))) break;
  AgentEvent notice{AgentEvent::Error{std::string(kResumeNotice)}};
  const bool ok = co_await send_event(std::move(notice));
  co_return ok;
}

boost::asio::awaitable<void> Session::end_session() {
  if (held_done_) {
    AgentEvent done = std::move(*held_done_);
    held_done_.reset();
    if (!events_.is_closed()) {
      const bool ok = co_await send_event(std::move(done));
      if (ok) turn_open_ = false;
    }
  }
  if (!events_.is_closed()) {
    if (cancelled_ && !done_after_cancel_) {
      AgentEvent done = interrupted_done();
      (void)co_await send_event(std::move(done));
    } else if (turn_open_ && !cancelled_) {
      if (!child_reaped()) {
        agentproc::merge_tracked(tracked_, co_await agentproc::collect_tree(rt::Handle::current(), process_.pid()));
      }
      std::optional<rt::ExitStatus> status;
      if (process_.child) {
        auto& inner = process_.child->inner();
        auto waited = co_await rt::timeout(*clock_, kExitWait, inner.wait_exit());
        if (waited) status = *waited;
      }
      co_await process_.stderr_tail.settle();
      std::string text = harness::crash_message("claude", status, process_.stderr_tail);
      AgentEvent done{
          AgentEvent::Done{proto::DoneStatus::kErrored, std::nullopt, std::move(text), normalizer_.session_id()}};
      (void)co_await send_event(std::move(done));
    }
  }
  co_await settle_if_running();
  if (process_.child) {
    co_await process_.child->shutdown(config_.shutdown_grace);
    co_await agentproc::kill_descendants(config_.shutdown_grace, std::move(tracked_));
  }
  publish_pid(0);
  escalation_.reset();
  reader_.abort();
  lease_.unlock();
  events_ = rt::Sender<EventItem>();
}

}  // namespace quarn::claude::internal
