// The session's frames from the agent and the events they become
// (adapters/claude/session_impl.h).
#include "adapters/claude/session_impl.h"

// g++ 12 reports the coroutine frames' own delete as mismatched (a false alarm).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarn::claude::internal {

boost::asio::awaitable<Flow> Session::on_frame(Frame frame) {
  // A resume Claude Code does not know: relaunch fresh.
  if (auto* r = std::get_if<ResultFrame>(&frame.kind); r && resuming_ && !cancelled_ && !normalizer_.init_seen()) {
    const bool unknown = std::ranges::any_of(r->errors, [](const json::Value& e) {
      return e.is_string() && std::string_view(e.get_string()).find("No conversation found") != std::string_view::npos;
    });
    if (unknown) {
      lg()->info(log::event("session could not be restored; relaunching fresh",
                            {{"session", launch_request_.resume.value_or("")}}));
      resuming_ = false;
      relaunch_requested_ = true;
      co_return Flow::kGo;
    }
  }
  const bool is_control_response = std::holds_alternative<ControlResponseFrame>(frame.kind);
  if (!is_control_response) {
    const bool changed = shells_.observe(frame);
    if (controls_.background) {
      if (changed) controls_.background->set(shells_.published_tasks());
      if (changed || std::holds_alternative<UserFrame>(frame.kind)) {
        for (auto& file : shells_.output_files())
          controls_.background->set_output(file.first, harness::background::OutputFile{file.second});
      }
    }
  }
  if (auto* s = std::get_if<SystemFrame>(&frame.kind)) {
    if (s->permission_mode) reported_mode_ = *s->permission_mode;
    if (s->subtype == "init") {
      if (!turn_open_ && controls_.background) controls_.background->ready_signal().notify_one();
      turn_open_ = true;
    } else if (s->subtype == "background_tasks_changed") {
      const std::uint32_t n = s->tasks ? static_cast<std::uint32_t>(s->tasks->size()) : 0;
      if (controls_.background_running) controls_.background_running->store(n);
      std::vector<proto::WaitingOn> agents;
      if (s->tasks) {
        for (const auto& t : *s->tasks) {
          if (!t.is_object()) continue;
          const auto& o = t.get_object();
          const auto* type = o.if_contains("task_type");
          const auto* id = o.if_contains("task_id");
          if (type == nullptr || !type->is_string() || type->get_string() != "local_agent") continue;
          if (id == nullptr || !id->is_string()) continue;
          std::string name;
          if (const auto* d = o.if_contains("description"); d != nullptr && d->is_string())
            name = std::string(base::trim(std::string_view(d->get_string())));
          if (name.empty()) name = "Background agent";
          proto::WaitingOn w;
          w.id = std::string(id->get_string());
          w.kind = proto::WaitingKind::kAgent;
          w.label = std::move(name);
          agents.push_back(std::move(w));
        }
      }
      if (controls_.background) controls_.background->set_agents(std::move(agents));
    }
  }
  if (auto* req = std::get_if<ControlRequestFrame>(&frame.kind)) {
    handle_control_request(std::move(*req), title_, current_, controls_.ask, process_.stdin_.sender());
    co_return Flow::kGo;
  }
  if (auto* resp = std::get_if<ControlResponseFrame>(&frame.kind)) {
    const auto& body = resp->response;
    if (pending_stop_ && *pending_stop_ == body.request_id) stop_deadline_ = now() + kStopWindow;
    auto error = error_message(body);
    auto it = pending_controls_.find(body.request_id);
    if (it != pending_controls_.end()) {
      PendingControl pc = std::move(it->second);
      pending_controls_.erase(it);
      if (!error) {
        failed_changes_.erase(pc.label);
      } else {
        auto f = failed_changes_.find(pc.label);
        if (f == failed_changes_.end() || f->second != pc.value) {
          failed_changes_[pc.label] = pc.value;
          AgentEvent refused{AgentEvent::Error{"Claude could not change its " + pc.label + ": " + *error}};
          const bool ok = co_await send_event(std::move(refused));
          if (!ok) co_return Flow::kEnd;
        }
      }
    } else if (error) {
      lg()->warn(log::event("control request failed: " + *error, {{"request", body.request_id}}));
    }
    co_return Flow::kGo;
  }

  // Echoes of sent messages and their lifecycle.
  std::optional<std::string> candidate;
  bool echo = false;
  if (auto* u = std::get_if<UserFrame>(&frame.kind); u && !u->message.parent_tool_use_id && u->message.uuid) {
    if (std::ranges::find(pending_steers_, *u->message.uuid) != pending_steers_.end()) {
      candidate = *u->message.uuid;
      echo = true;
    }
  }
  bool started = false;
  if (auto* c = std::get_if<CommandLifecycleFrame>(&frame.kind)) {
    started = commands_.lifecycle(c->command_uuid, c->state);
    if (started || c->state == "completed" || c->state == "cancelled" || c->state == "canceled" ||
        c->state == "failed")
      candidate = c->command_uuid;
  }
  if (echo || started) {
    held_done_.reset();
    activity_since_stop_ = true;
  }
  if (candidate) {
    auto pos = std::ranges::find(pending_steers_, *candidate);
    if (pos != pending_steers_.end()) {
      const Flow f = co_await rotate_steers(static_cast<std::size_t>(pos - pending_steers_.begin()) + 1);
      if (f == Flow::kEnd) co_return f;
    }
  }
  if (std::holds_alternative<CommandLifecycleFrame>(frame.kind) && held_done_ &&
      std::ranges::all_of(commands_.map, [](const auto& kv) { return kv.second == CommandState::kStarted; })) {
    AgentEvent done = std::move(*held_done_);
    held_done_.reset();
    const bool ok = co_await send_event(std::move(done));
    if (!ok) co_return Flow::kEnd;
    turn_open_ = false;
  }
  if (std::holds_alternative<ResultFrame>(frame.kind) && !cancelled_ && !pending_stop_ && !activity_since_stop_ &&
      stopped_at_) {
    const auto t = now();
    if (t < *stopped_at_ || t - *stopped_at_ < kStopWindow) {
      lg()->debug("late result of a stopped turn dropped");
      co_return Flow::kGo;
    }
  }
  auto events = normalizer_.normalize(std::move(frame), cancelled_ || pending_stop_.has_value());
  if (normalizer_.init_seen()) {
    resuming_ = false;
    process_.stdin_.record().reset();
  }
  co_return co_await emit(std::move(events));
}

boost::asio::awaitable<Flow> Session::rotate_steers(std::size_t count) {
  for (std::size_t i = 0; i < count && !pending_steers_.empty(); ++i) {
    pending_steers_.pop_front();
    // (no structured bindings in coroutines: g++ 12 destroys them twice)
    std::pair<std::string, std::string> ids = normalizer_.rotate_for_steer();
    // (events are built before the co_await: g++ 12 mishandles temporaries in it)
    AgentEvent steered{AgentEvent::Steered{std::move(ids.first), std::move(ids.second)}};
    const bool ok = co_await send_event(std::move(steered));
    if (!ok) co_return Flow::kEnd;
  }
  co_return Flow::kGo;
}

boost::asio::awaitable<Flow> Session::emit(std::vector<AgentEvent> events) {
  for (auto& e : events) {
    if (auto* tc = std::get_if<AgentEvent::ToolCall>(&e.event)) open_tool_calls_.insert(tc->id);
    if (auto* tr = std::get_if<AgentEvent::ToolResult>(&e.event)) open_tool_calls_.erase(tr->id);
    if (stopped_at_) {
      if (std::holds_alternative<AgentEvent::ToolCall>(e.event) ||
          std::holds_alternative<AgentEvent::ToolResult>(e.event) ||
          std::holds_alternative<AgentEvent::InputRequested>(e.event) ||
          std::holds_alternative<AgentEvent::Subagent>(e.event))
        activity_since_stop_ = true;
      if (auto* t = std::get_if<AgentEvent::TextDelta>(&e.event); t && !t->text.empty()) activity_since_stop_ = true;
      if (auto* r = std::get_if<AgentEvent::ReasoningDelta>(&e.event); r && !r->text.empty())
        activity_since_stop_ = true;
    }
    if (std::holds_alternative<AgentEvent::Done>(e.event)) {
      open_tool_calls_.clear();
      const bool waiting =
          commands_.seen ? std::ranges::any_of(commands_.map,
                                               [](const auto& kv) { return kv.second != CommandState::kStarted; })
                         : !pending_steers_.empty();
      if (cancelled_ || !waiting || pending_stop_) {
        held_done_.reset();
        if (pending_stop_) {
          pending_stop_.reset();
          stopped_done_.reset();
          stopped_at_ = now();
          activity_since_stop_ = false;
        }
        stop_deadline_.reset();
        const bool ok = co_await send_event(std::move(e));
        if (!ok) co_return Flow::kEnd;
        turn_open_ = false;
        if (cancelled_) {
          done_after_cancel_ = true;
          co_return Flow::kEnd;
        }
      } else {
        held_done_ = std::move(e);
      }
      continue;
    }
    const bool ok = co_await send_event(std::move(e));
    if (!ok) co_return Flow::kEnd;
  }
  co_return Flow::kGo;
}

}  // namespace quarn::claude::internal
