// The turn driver's wait, event pipeline, commits and turn ends
// (engine/run/internal/turn_driver.h).
#include "engine/run/internal/turn_driver.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarn::engine::run::internal {

// ---- the wait ----

bool Driver::subagent_recently_active() const {
  const auto last = subagents_->last_activity();
  return subagents_->running() > 0 && last && clock_.now() - *last < idle_.subagent_cap;
}

tw::DisableBits Driver::build_wait(tw::Inputs& in) {
  tw::DisableBits bits = 0;
  in.clock = &clock_;
  in.shutdown = &r_.stop_rx;
  if (stopping_ || !r_.stop_rx) bits |= tw::bit(tw::kShutdown);
  in.shutdown_grace = stop_deadline_;
  if (!stop_deadline_) bits |= tw::bit(tw::kShutdownGrace);
  in.tick = &*tick_;
  in.background_tasks = tasks_rx_ ? &tasks_rx_ : nullptr;
  in.waiting = waiting_rx_ ? &waiting_rx_ : nullptr;
  in.wake_deadline = waiting_ ? waiting_->deadline : std::nullopt;
  if (!waiting_) bits |= tw::bit(tw::kWaiting);
  if (!in.wake_deadline) bits |= tw::bit(tw::kWakeDeadline);
  in.wake = r_.wake_turn.get();
  in.activity = r_.wake.get();
  if (!(parked() && slot_holds() == 0 && !subagent_recently_active() &&
        r_.sessions->update_pending(r_.harness_id))) {
    bits |= tw::bit(tw::kRetire);
  }
  in.engine_state = &slot_rx_;
  if (!parked()) bits |= tw::bit(tw::kEngineState);
  in.idle_deadline = idle_deadline();
  if (!in.idle_deadline || slot_holds() != 0) bits |= tw::bit(tw::kIdle);
  in.side_events = inject_open_ ? &r_.inject_rx : nullptr;
  in.stream = stream_ ? &*stream_ : nullptr;
  if (commit_pending_) in.commit_deadline = commit_deadline_;
  else if (subagents_->dirty()) in.commit_deadline = next_commit();
  else bits |= tw::bit(tw::kCommit);
  in.quiesce_deadline = quiesce_deadline();
  if (!in.quiesce_deadline) bits |= tw::bit(tw::kQuiesce);
  return bits;
}

std::optional<TimePoint> Driver::idle_deadline() const {
  if (!parked()) return std::nullopt;
  if (idle_rearm_) return idle_rearm_;
  TimePoint base = *parked_since_;
  const ViewState view = r_.sessions->view_state(r_.chat_id);
  if (running_subagents() > 0) {
    if (auto last = subagents_->last_activity()) base = std::max(base, *last);
    return base + idle_.subagent_cap;
  }
  if (!view.viewed && view.left_at_ms > 0) {
    const auto ago = std::chrono::milliseconds(std::max<std::int64_t>(0, r_.now_ms() - view.left_at_ms));
    base = std::max(base, clock_.now() - ago);
  }
  return base + (view.viewed ? idle_.viewed : idle_.unviewed);
}

std::optional<TimePoint> Driver::quiesce_deadline() const {
  if (!turn_quiesce_ || parked() || stopping_ || !steerable_) return std::nullopt;
  if (!self_continued_ && self_turns_only_) return std::nullopt;
  for (const doc::MessagePart& part : parts_) {
    if (const auto* tool = part.as<doc::ToolPart>(); tool && part.id != kAcpPlanId && !tool->resolved) {
      return std::nullopt;
    }
    if (const auto* input = part.as<doc::InputPart>(); input && !input->resolved) return std::nullopt;
  }
  Millis quiet = *turn_quiesce_;
  if (self_continued_ && self_turn_quiesce_) quiet = std::min(quiet, *self_turn_quiesce_);
  return last_activity_ + quiet;
}

void Driver::handle(tw::Outcome o) {
  const std::string& chat = r_.chat_id;
  switch (o.source) {
    case tw::kShutdown:
      stopping_ = true;
      stop_deadline_ = clock_.now() + kStopGrace;
      break;
    case tw::kShutdownGrace:
      stop_deadline_.reset();
      prepare(done_event(DoneStatus::kInterrupted));
      break;
    case tw::kTick:
      r_.sessions->touch_session(chat);
      break;
    case tw::kWaiting:
      on_waiting_changed();
      break;
    case tw::kWakeDeadline:
      lg()->info(log::event("wait ended without a wake turn", {{"chat", chat}}));
      report_waiting();
      break;
    case tw::kBackgroundTasks:
      r_.sessions->set_background_tasks(chat, tasks_rx_.get_and_update());
      break;
    case tw::kWake:
      on_wake_turn();
      break;
    case tw::kActivity:
      if (parked()) {
        parked_since_ = clock_.now();
        idle_rearm_.reset();
      } else if (stops_in_place_ && r_.steer_stop && r_.steer_stop->load(std::memory_order_acquire)) {
        // A steer asks the turn to stop in place; the runtime stays.
        r_.stop_turn->notify_one();
      }
      break;
    case tw::kRetire:
      r_.cancel.cancel();
      end_run(SessionStatus::kIdle);
      break;
    case tw::kEngineState:
      break;
    case tw::kSideEvents:
      if (o.side_event) prepare(std::move(*o.side_event));
      else inject_open_ = false;
      break;
    case tw::kStream:
      on_stream_item(std::move(o.item));
      break;
    case tw::kCommit:
      commit();
      break;
    case tw::kQuiesce:
      quiesce();
      break;
    default:
      // The tick never stops, so a wait always has a source left.
      lg()->error(log::event("turn wait had no source left; ending the run", {{"chat", chat}}));
      end_run(SessionStatus::kErrored);
      break;
  }
}

void Driver::on_stream_item(std::optional<harness::EventItem> item) {
  if (item && item->has_value()) {
    release_title(**item);
    prepare(std::move(**item));
    return;
  }
  if (item) {
    const std::string error = item->error().message();
    if (parked()) {
      lg()->warn(log::event("parked session child died; ending clean", {{"chat", r_.chat_id}, {"error", error}}));
      end_run(SessionStatus::kIdle);
      return;
    }
    prepare(done_event(DoneStatus::kErrored, error));
    return;
  }
  stream_.reset();
  if (stopping_) {
    prepare(done_event(DoneStatus::kInterrupted));
  } else if (parked()) {
    end_run(SessionStatus::kIdle);
  } else {
    prepare(done_event(DoneStatus::kErrored, std::string(kStreamEndedWithoutDone)));
  }
}

void Driver::release_title(const AgentEvent& event) {
  if (!r_.title_armed) return;
  const bool report = std::holds_alternative<AgentEvent::SessionStarted>(event.event) ||
                      std::holds_alternative<AgentEvent::ContextUsage>(event.event) ||
                      std::holds_alternative<AgentEvent::PlanUsage>(event.event) ||
                      std::holds_alternative<AgentEvent::Usage>(event.event) ||
                      std::holds_alternative<AgentEvent::AvailableCommands>(event.event);
  if (report) return;
  std::unique_ptr<sessions::TitleAfterFirstOutput> armed = std::move(r_.title_armed);
  armed->fire();
}

void Driver::on_wake_turn() {
  if (!parked()) return;
  lg()->info(log::event("parked session resumed by a wake turn", {{"chat", r_.chat_id}}));
  parked_since_.reset();
  discard_waiting();
  self_continued_ = true;
  last_activity_ = clock_.now();
  begin_message();
  r_.sessions->set_status_with_completion(r_.chat_id, SessionStatus::kWorking, true, std::nullopt, std::nullopt);
}

// ---- the pipeline ----

void Driver::prepare(AgentEvent event) {
  if (!intake_.empty() || needs_intake(event)) intake_.push_back(std::move(event));
  else pending_.push_back(std::move(event));
}

boost::asio::awaitable<void> Driver::take_in(AgentEvent event) {
  std::vector<std::string> path;
  AgentEvent inner = unwrap(std::move(event), path);
  std::vector<AgentEvent> out;
  if (auto* result = std::get_if<AgentEvent::ToolResult>(&inner.event); result && !result->images.empty()) {
    auto storing = store_tool_result_images(r_.images, r_.chat_id, result->id, std::move(result->images));
    std::vector<std::string> stored = co_await std::move(storing);
    result->images.clear();
    result->preview_paths = std::move(stored);
    out.push_back(std::move(inner));
  } else if (result && !result->preview_paths.empty()) {
    lg()->warn(log::event("tool preview paths without stored images dropped",
                          {{"chat", r_.chat_id}, {"tool", result->id}}));
    result->preview_paths.clear();
    out.push_back(std::move(inner));
  } else if (auto* image = std::get_if<AgentEvent::GeneratedImage>(&inner.event)) {
    auto preparing = prepare_generated_image(r_.images, r_.chat_id, path, std::move(*image), known_images_);
    out = co_await std::move(preparing);
  } else {
    out.push_back(std::move(inner));
  }
  for (AgentEvent& e : out) pending_.push_back(wrap(std::move(e), path));
}

void Driver::process_pending() {
  while (!pending_.empty() && !ended_) {
    AgentEvent event = std::move(pending_.front());
    pending_.pop_front();
    process(std::move(event));
  }
}

void Driver::process(AgentEvent event) {
  const std::string& chat = r_.chat_id;
  if (std::holds_alternative<AgentEvent::Subagent>(event.event)) {
    if (subagents_->on_envelope(event, parts_, clock_.now()) && !commit_pending_ && !parts_.empty()) {
      commit_pending_ = true;
      commit_deadline_ = next_commit();
    }
    return;
  }
  r_.sessions->touch_session(chat);
  last_activity_ = clock_.now();

  if (const auto* asked = std::get_if<AgentEvent::InputRequested>(&event.event)) {
    if (!question_open(*r_.pending_answers, asked->request_id)) {
      lg()->warn(log::event(
          "dropping harness-emitted InputRequested (unknown id; the engine input bridge owns this lifecycle)",
          {{"chat", chat}, {"request", asked->request_id}}));
      return;
    }
  }
  if (const auto* usage = std::get_if<AgentEvent::ContextUsage>(&event.event)) {
    if (auto written = r_.doc->update_context_usage(usage->tokens, usage->window); !written) {
      lg()->warn(log::event("context usage write failed", {{"chat_id", chat}, {"error", written.error().message()}}));
    }
    return;
  }
  if (const auto* usage = std::get_if<AgentEvent::PlanUsage>(&event.event)) {
    // Plan figures go to the account's run environments, nowhere else.
    if (r_.record_plan_usage) {
      if (auto credential = r_.sessions->start_credential(chat, r_.run_id)) {
        r_.record_plan_usage(*credential, r_.harness_id, *usage);
      }
    }
    return;
  }

  if (parked() && !parked_event_goes_on(event)) return;

  if (const auto* reasoning = std::get_if<AgentEvent::ReasoningDelta>(&event.event); reasoning && reasoning->text.empty()) {
    return;
  }

  if (const std::string* id = tool_id_of(event); id && *id != kAcpPlanId) {
    const bool in_message = std::any_of(parts_.begin(), parts_.end(), [&](const doc::MessagePart& p) {
      return p.id == *id && p.as<doc::ToolPart>() != nullptr;
    });
    if (!in_message && known_tools_.contains(*id)) return;  // a replay of the transcript
    if (std::holds_alternative<AgentEvent::ToolCall>(event.event)) {
      known_tools_.insert(*id);
      subagents_->tool_call_seen(*id);
    }
    if (std::holds_alternative<AgentEvent::ToolCall>(event.event)) {
      if (!finished_tools_.contains(*id)) running_tools_.insert(*id);
    } else {
      finished_tools_.insert(*id);
      running_tools_.erase(*id);
    }
    tools_running_->store(static_cast<std::uint32_t>(running_tools_.size()), std::memory_order_release);
  }

  auto* done = std::get_if<AgentEvent::Done>(&event.event);
  if (done && crash_retry_due(*done)) {
    crash_retry(*done);
    return;
  }
  if (done) {
    running_tools_.clear();
    finished_tools_.clear();
    tools_running_->store(0, std::memory_order_release);
    if (done->status != DoneStatus::kCompleted && !parked() && stopping_ &&
        r_.sessions->mark_shutdown_cut(chat, r_.run_id)) {
      if (done->status == DoneStatus::kErrored && done->error) {
        lg()->info(log::event("a turn the shutdown cut off ended with an error", {{"chat", chat}, {"error", *done->error}}));
      }
      done->status = DoneStatus::kInterrupted;
      done->error = std::string(kShutdownInterruption);
    }
  }

  const bool steered = std::holds_alternative<AgentEvent::Steered>(event.event);
  self_scheduled_.observe(event, clock_.now());
  per_variant(event);
  r_.sessions->publish(chat, event);
  const bool skip_fold =
      steered || (std::holds_alternative<AgentEvent::SessionStarted>(event.event) && parts_.empty());
  if (!skip_fold) doc::fold_event_into_parts(parts_, event);

  if (done) {
    end_turn(*done);
  } else if (!parts_.empty() && !commit_pending_) {
    commit_pending_ = true;
    commit_deadline_ = next_commit();
  }
}

bool Driver::parked_event_goes_on(const AgentEvent& event) {
  const std::string& chat = r_.chat_id;
  if (clock_.now() - *parked_since_ < kLateOutput) return true;  // late output of the turn that ended
  const auto* call = std::get_if<AgentEvent::ToolCall>(&event.event);
  const auto* delta = std::get_if<AgentEvent::TextDelta>(&event.event);
  const bool replayed_call = call && call->id != kAcpPlanId && known_tools_.contains(call->id);
  if ((call && !replayed_call) || (delta && !delta->text.empty())) {
    lg()->info(log::event("parked session resumed by self-continued agent output", {{"chat", chat}}));
    parked_since_.reset();
    discard_waiting();
    self_continued_ = true;
    // Late output already written after parking belongs to this turn: keep
    // its message rather than leave it streaming forever.
    if (parts_.empty() && !segment_) begin_message();
    r_.sessions->set_status_with_completion(chat, SessionStatus::kWorking, true, std::nullopt, std::nullopt);
    return true;
  }
  if (std::holds_alternative<AgentEvent::Steered>(event.event)) {
    parked_since_.reset();
    discard_waiting();
    r_.sessions->set_status_with_completion(chat, SessionStatus::kWorking, true, std::nullopt, std::nullopt);
    return true;
  }
  if (std::holds_alternative<AgentEvent::Done>(event.event)) {
    parked_since_.reset();
    if (waiting_) report_waiting();
    return true;
  }
  if (std::holds_alternative<AgentEvent::SessionStarted>(event.event)) return r_.idle_start && !session_started_;
  if (std::holds_alternative<AgentEvent::InputRequested>(event.event)) {
    decline_all(*r_.pending_answers);
    lg()->debug(log::event("parked session: post-turn input request auto-declined", {{"chat", chat}}));
  }
  return false;
}

void Driver::per_variant(const AgentEvent& event) {
  const std::string& chat = r_.chat_id;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, AgentEvent::SessionStarted>) {
          session_started_ = true;
          r_.sessions->remember_harness_session(chat, e.session_id, r_.request.cwd, r_.harness_id);
          note_fork_history_session(e.session_id);
          if (!r_.idle_start) {
            r_.sessions->note_provider_session(*r_.doc, r_.harness_id, e.session_id, r_.request.cwd,
                                               r_.user_message_id);
          }
          provider_session_ = std::pair{e.session_id, r_.request.cwd};
        } else if constexpr (std::is_same_v<E, AgentEvent::InputRequested>) {
          r_.sessions->set_status_with_completion(chat, SessionStatus::kAwaitingInput, false, std::nullopt,
                                                  std::nullopt);
        } else if constexpr (std::is_same_v<E, AgentEvent::InputResolved>) {
          r_.sessions->set_status_with_completion(chat, SessionStatus::kWorking, false, std::nullopt,
                                                  std::nullopt);
        } else if constexpr (std::is_same_v<E, AgentEvent::Steered>) {
          self_continued_ = false;
          if (segment_ || !parts_.empty()) {
            if (auto f = finish(doc::MessageStatus::Complete); !f) {
              lg()->warn(log::event("segment finish failed", {{"chat", chat}, {"error", f.error().message()}}));
            }
            r_.sessions->note_message(chat, sessions::folded_text(parts_));
          }
          begin_message(e.next_assistant_message_id);
          r_.sessions->set_status_with_completion(chat, SessionStatus::kWorking, true, std::nullopt, std::nullopt);
          // A steer that carried the earlier conversation: this provider
          // session has had it.
          if (auto session = r_.sessions->steer_taken_up(chat, r_.run_id)) {
            (void)r_.doc->set_fork_history_session(*session);
          }
        } else if constexpr (std::is_same_v<E, AgentEvent::Done>) {
          if (e.session_id) {
            r_.sessions->remember_harness_session(chat, *e.session_id, r_.request.cwd, r_.harness_id);
            note_fork_history_session(*e.session_id);
            provider_session_ = std::pair{*e.session_id, r_.request.cwd};
          }
        }
      },
      event.event);
}

void Driver::begin_message(std::optional<std::string> id) {
  parts_.clear();
  segment_.reset();
  commit_pending_ = false;
  message_id_ = id ? std::move(*id) : r_.new_id();
  message_start_ms_ = r_.now_ms();
}

// ---- commits ----

std::expected<void, doc::DocError> Driver::finish(doc::MessageStatus status) {
  std::optional<doc::SegmentWriter> writer = std::exchange(segment_, std::nullopt);
  return sessions::finish_segment(*r_.doc, std::move(writer), message_id_, r_.device_id, message_start_ms_, parts_,
                                  status);
}

TimePoint Driver::next_commit() const {
  const TimePoint now = clock_.now();
  if (!last_commit_) return now;
  return std::max(now, *last_commit_ + sessions::kCommitEvery);
}

void Driver::commit() {
  last_commit_ = clock_.now();
  if (commit_pending_) {
    lg()->debug(log::event("segment commit", {{"chat", r_.chat_id}}));
    if (auto s = sessions::sync_segment(*r_.doc, segment_, message_id_, r_.device_id, message_start_ms_, parts_);
        !s) {
      lg()->warn(log::event("segment sync failed", {{"chat", r_.chat_id}, {"error", s.error().message()}}));
    }
    commit_pending_ = false;
  }
  subagents_->flush();
  r_.sessions->flush_journal(r_.chat_id);
}

// ---- turn end, parking, quiescence ----

void Driver::end_turn(const AgentEvent::Done& done) {
  const std::string& chat = r_.chat_id;
  decline_all(*r_.pending_answers);
  for (doc::MessagePart& part : parts_) {
    if (auto* input = part.as<doc::InputPart>(); input && !input->resolved) {
      input->answers.reset();
      input->resolved = true;
    }
  }
  if (segment_ || !parts_.empty()) {
    const auto status =
        done.status == DoneStatus::kInterrupted ? doc::MessageStatus::Aborted : doc::MessageStatus::Complete;
    if (auto f = finish(status); !f) {
      lg()->warn(log::event("final segment finish failed", {{"chat", chat}, {"error", f.error().message()}}));
    }
    commit_pending_ = false;
    r_.sessions->note_message(chat, sessions::folded_text(parts_));
  }
  if (provider_session_) {
    r_.sessions->note_provider_session(*r_.doc, r_.harness_id, provider_session_->first, provider_session_->second,
                                       std::nullopt);
  }
  const bool completed = done.status == DoneStatus::kCompleted;
  if (completed) {
    r_.sessions->clear_resume_attempts(chat);
    if (r_.titles) r_.titles->maybe_generate(chat, r_.harness_id, title_request_, r_.request.cwd);
  }
  const bool stopped_in_place = done.status == DoneStatus::kInterrupted && stops_in_place_ && !stopping_;
  if (stopped_in_place) r_.sessions->settle_steer_stop(chat, r_.run_id);

  const bool steers_pending = r_.sessions->has_pending_steers(chat, r_.run_id);
  completion_.reset();
  if (completed && !parked() && !steers_pending && !stopping_ && !r_.sessions->continues_with_sent_message(chat)) {
    completion_ = Completion{message_id_, r_.now_ms()};
  }

  // Only a launched runtime whose stream is still open and whose run is not
  // cancelled can be parked.
  const bool can_park = launched_ && stream_ && !r_.cancel.is_cancelled();
  if ((stopped_in_place || completed) && steerable_ && !stopping_ && can_park) {
    if (r_.sessions->update_pending(r_.harness_id)) {
      final_outcome_ = done.status;
      end_run(SessionStatus::kIdle);
      return;
    }
    park();
    // The agent waits on background work: its completion is told when the wait ends.
    std::vector<proto::WaitingOn> waiting_on = waiting_rx_ ? waiting_rx_.get() : std::vector<proto::WaitingOn>{};
    if (completion_ && !waiting_on.empty()) {
      waiting_ = Waiting{r_.now_ms(), std::nullopt, std::exchange(completion_, std::nullopt), done.status};
      r_.sessions->set_status_with_completion(chat, SessionStatus::kIdle, false, std::nullopt, std::nullopt);
      publish_waiting(std::move(waiting_on));
      return;
    }
    r_.sessions->set_status_with_completion(chat, steers_pending ? SessionStatus::kWorking : SessionStatus::kIdle,
                                            false, std::exchange(completion_, std::nullopt),
                                            steers_pending ? std::nullopt : std::optional(done.status));
    return;
  }
  final_outcome_ = done.status;
  end_run(done.status == DoneStatus::kErrored ? SessionStatus::kErrored : SessionStatus::kIdle);
}

void Driver::park() {
  begin_message();
  session_started_ = true;
  parked_since_ = clock_.now();
  idle_rearm_.reset();
  self_continued_ = false;
}

void Driver::quiesce() {
  const std::string& chat = r_.chat_id;
  lg()->warn(log::event(
      "turn quiesced: stream silent after completed output with no turn-end; parking (suspected missing harness Done)",
      {{"chat", chat}, {"quiet_ms", static_cast<std::int64_t>(turn_quiesce_->count())}}));
  std::optional<Completion> completion;
  if (!parts_.empty() || segment_) {
    if (!r_.sessions->has_pending_steers(chat, r_.run_id) && !r_.sessions->continues_with_sent_message(chat)) {
      completion = Completion{message_id_, r_.now_ms()};
    }
    if (auto f = finish(doc::MessageStatus::Complete); !f) {
      lg()->warn(log::event("quiesce segment finish failed", {{"chat", chat}, {"error", f.error().message()}}));
    }
    if (std::string text = sessions::folded_text(parts_); !text.empty()) r_.sessions->note_message(chat, text);
  }
  park();
  r_.sessions->set_status_with_completion(chat, SessionStatus::kIdle, false, std::move(completion),
                                          DoneStatus::kCompleted);
}

void Driver::end_run(SessionStatus final_status) {
  const std::string& chat = r_.chat_id;
  const bool from_parked = parked();
  subagents_->finish_all();
  r_.sessions->set_background_tasks(chat, {});
  if (std::optional<Waiting> waited = std::exchange(waiting_, std::nullopt)) {
    if (!stopping_ && !completion_) completion_ = std::move(waited->completion);
    if (!final_outcome_) final_outcome_ = waited->outcome;
    r_.sessions->set_waiting(chat, std::nullopt);
  }
  std::vector<sessions::RoutedSteer> orphans = r_.sessions->drain_routed_steers(chat, r_.run_id);
  r_.sessions->remove_run(chat, r_.run_id);
  r_.sessions->set_status_with_completion(chat, final_status, false, std::exchange(completion_, std::nullopt),
                                          from_parked ? std::nullopt : final_outcome_);
  r_.sessions->flush_journal(chat);
  hand_back_orphans(std::move(orphans));
  // Whatever of the agent still runs stops with the run.
  r_.cancel.cancel();
  stream_.reset();
  ended_ = true;
}

void Driver::hand_back_orphans(std::vector<sessions::RoutedSteer> orphans) {
  if (orphans.empty() || !r_.follow_ups || r_.sessions->shutting_down()) return;
  if (stopping_) std::erase_if(orphans, [](const sessions::RoutedSteer& s) { return !s.routed_while_ending; });
  if (orphans.empty()) return;
  r_.follow_ups->orphaned_steers(r_.chat_id, r_.harness_id, std::move(orphans));
}

// ---- waiting on background work ----

void Driver::publish_waiting(std::vector<proto::WaitingOn> on) {
  proto::SessionWaiting w;
  w.since = base::UtcTime::from_unix_millis(waiting_->since_ms).value_or(base::UtcTime{});
  w.on = std::move(on);
  r_.sessions->set_waiting(r_.chat_id, std::move(w));
}

void Driver::on_waiting_changed() {
  std::vector<proto::WaitingOn> on = waiting_rx_.get_and_update();
  if (!waiting_) return;
  if (on.empty() && !waiting_->deadline) waiting_->deadline = clock_.now() + wake_grace_;
  if (!on.empty()) waiting_->deadline.reset();
  publish_waiting(std::move(on));
}

void Driver::report_waiting() {
  std::optional<Waiting> waited = std::exchange(waiting_, std::nullopt);
  if (!waited) return;
  r_.sessions->set_waiting(r_.chat_id, std::nullopt);
  r_.sessions->set_status_with_completion(r_.chat_id, SessionStatus::kIdle, false, std::move(waited->completion),
                                          waited->outcome);
}

void Driver::discard_waiting() {
  if (!std::exchange(waiting_, std::nullopt)) return;
  r_.sessions->set_waiting(r_.chat_id, std::nullopt);
}

void Driver::note_fork_history_session(const std::string& session_id) {
  if (prompt_forked_ && !session_id.empty()) (void)r_.doc->set_fork_history_session(session_id);
}

}  // namespace quarn::engine::run::internal
