#include "engine/run/engine_sessions.h"

#include "engine/core/ids.h"
#include "engine/run/fork_history.h"

namespace quarn::engine::run {

EngineRunSessions::EngineRunSessions(std::shared_ptr<sessions::Inner> inner) : inner_(std::move(inner)) {}

void EngineRunSessions::publish(const std::string& chat, const proto::AgentEvent& event) {
  (void)inner_->publish(chat, event);
}

void EngineRunSessions::touch_session(const std::string& chat) { inner_->touch_session(chat); }

void EngineRunSessions::set_status_with_completion(const std::string& chat, proto::SessionStatus status,
                                                   bool new_turn, std::optional<Completion> completion,
                                                   std::optional<proto::DoneStatus> outcome) {
  std::optional<std::string> completed;
  if (completion) completed = std::move(completion->message_id);
  inner_->set_status_with_completion(chat, status, new_turn, std::move(completed), outcome);
}

void EngineRunSessions::set_background_tasks(const std::string& chat, std::vector<proto::BackgroundTask> tasks) {
  inner_->set_background_tasks(chat, std::move(tasks));
}

void EngineRunSessions::set_running_subagents(const std::string& chat, std::uint32_t count) {
  inner_->set_running_subagents(chat, count);
}

void EngineRunSessions::note_message(const std::string& chat, const std::string& text) {
  inner_->note_message(chat, text);
}

void EngineRunSessions::remember_harness_session(const std::string& chat, const std::string& session_id,
                                                 const std::string& cwd, proto::HarnessId harness) {
  inner_->remember_harness_session(chat, session_id, cwd, harness);
}

void EngineRunSessions::note_provider_session(const doc::SessionDoc& doc, proto::HarnessId harness,
                                              const std::string& session_id, const std::string& cwd,
                                              const std::optional<std::string>& message_id) {
  std::optional<std::string_view> entry;
  if (message_id) entry = *message_id;
  inner_->note_provider_session(doc, harness, session_id, cwd, entry);
}

bool EngineRunSessions::has_pending_steers(const std::string& chat, const std::string& run_id) {
  return inner_->has_pending_steers(chat, run_id);
}

std::optional<std::string> EngineRunSessions::steer_taken_up(const std::string& chat, const std::string& run_id) {
  // The runs lock, then the record's queue: the engine's own lock order.
  const bool carried_history = inner_->runs.with([&](sessions::ChatMap<sessions::RunHandle>& m) {
    auto it = m.find(chat);
    if (it == m.end() || it->second.run_id != run_id) return false;
    return it->second.pending_steers->with([](std::deque<sessions::RoutedSteer>& q) {
      if (q.empty()) return false;
      const bool with_history = q.front().with_fork_history;
      q.pop_front();
      return with_history;
    });
  });
  if (!carried_history) return std::nullopt;
  return inner_->harness_sessions.with(
      [&](const sessions::ChatMap<sessions::HarnessSessionRef>& m) -> std::optional<std::string> {
        auto it = m.find(chat);
        if (it == m.end() || it->second.session_id.empty()) return std::nullopt;
        return it->second.session_id;
      });
}

std::vector<sessions::RoutedSteer> EngineRunSessions::drain_routed_steers(const std::string& chat,
                                                                          const std::string& run_id) {
  return inner_->runs.with([&](sessions::ChatMap<sessions::RunHandle>& m) {
    std::vector<sessions::RoutedSteer> drained;
    auto it = m.find(chat);
    if (it == m.end() || it->second.run_id != run_id) return drained;
    it->second.pending_steers->with([&](std::deque<sessions::RoutedSteer>& q) {
      drained.assign(std::make_move_iterator(q.begin()), std::make_move_iterator(q.end()));
      q.clear();
    });
    return drained;
  });
}

void EngineRunSessions::settle_steer_stop(const std::string& chat, const std::string& run_id) {
  inner_->runs.with([&](sessions::ChatMap<sessions::RunHandle>& m) {
    auto it = m.find(chat);
    if (it == m.end() || it->second.run_id != run_id) return;
    sessions::RunHandle& h = it->second;
    const bool stopped_for_steer = h.steer_stop->exchange(false, std::memory_order_acq_rel);
    std::deque<sessions::RoutedSteer> drained;
    h.pending_steers->with([&](std::deque<sessions::RoutedSteer>& q) { drained.swap(q); });
    if (!stopped_for_steer) return;
    h.routed_steers->with([&](std::vector<sessions::RoutedSteer>& resend) {
      for (auto& steer : drained) resend.push_back(std::move(steer));
    });
  });
}

bool EngineRunSessions::continues_with_sent_message(const std::string& chat) {
  return inner_->continues_with_sent_message(chat);
}

bool EngineRunSessions::mark_shutdown_cut(const std::string& chat, const std::string& run_id) {
  return inner_->mark_shutdown_cut(chat, run_id);
}

ViewState EngineRunSessions::view_state(const std::string& chat) {
  const sessions::ViewState view = inner_->view_state(chat);
  ViewState out;
  out.viewed = view.viewers > 0;
  if (view.last_left) {
    const auto ago = std::chrono::duration_cast<std::chrono::milliseconds>(inner_->monotonic().now() - *view.last_left);
    out.left_at_ms = core::now_ms() - ago.count();
  }
  return out;
}

void EngineRunSessions::remove_run(const std::string& chat, const std::string& run_id) {
  inner_->remove_run(chat, run_id);
}

void EngineRunSessions::clear_resume_attempts(const std::string& chat) {
  if (inner_->journal) inner_->journal->clear_resume_attempts(chat);
}

void EngineRunSessions::flush_journal(const std::string& chat) {
  if (inner_->journal) inner_->journal->flush(chat);
}

bool EngineRunSessions::update_pending(proto::HarnessId harness) {
  return inner_->registry && inner_->registry->update_pending(harness);
}

bool EngineRunSessions::take_rejected_resume_mark(const std::string& chat) { return inner_->take_retry(chat); }

void EngineRunSessions::set_start_credential(const std::string& chat, const std::string& run_id,
                                             std::optional<std::string> credential) {
  inner_->runs.with([&](sessions::ChatMap<sessions::RunHandle>& m) {
    auto it = m.find(chat);
    if (it != m.end() && it->second.run_id == run_id) it->second.start_credential = std::move(credential);
  });
}

void EngineRunSessions::note_turn_start(const std::string& chat, const std::string& cwd) {
  if (auto listener = inner_->turn_listener()) (*listener)(chat, cwd);
}

std::expected<std::shared_ptr<const doc::SessionDoc>, std::string> EngineRunSessions::open_subagent_doc(
    const std::string& doc_id) {
  auto host = inner_->doc_host();
  if (!host) return std::unexpected(std::string("doc host not wired into sessions engine"));
  auto opened = host->open(doc_id);
  if (!opened) return std::unexpected(opened.error().message());
  std::shared_ptr<sessions::ChatDocHandle> handle = std::move(*opened);
  return std::shared_ptr<const doc::SessionDoc>(handle, &handle->doc());
}

bool EngineRunSessions::shutting_down() { return inner_->shutting_down.load(std::memory_order_acquire); }

bool EngineRunSessions::owns_run(const std::string& chat, const std::string& run_id) {
  return inner_->runs.with([&](const sessions::ChatMap<sessions::RunHandle>& m) {
    auto it = m.find(chat);
    return it != m.end() && it->second.run_id == run_id;
  });
}

void EngineRunSessions::restore_revival(const std::string& chat, sessions::Revival revival) {
  inner_->revivals.with(
      [&](sessions::ChatMap<sessions::Revival>& m) { m.insert_or_assign(chat, std::move(revival)); });
}

void EngineRunSessions::reject_resume(const std::string& chat, const std::optional<std::string>& session,
                                      proto::HarnessId harness, const std::string& cwd) {
  std::optional<std::string_view> id;
  if (session) id = *session;
  inner_->reject_resume(chat, id, harness, cwd);
}

bool EngineRunSessions::awaiting_input(const std::string& chat) { return inner_->awaiting_input(chat); }

void EngineRunSessions::set_waiting(const std::string& chat, std::optional<proto::SessionWaiting> waiting) {
  inner_->set_waiting(chat, std::move(waiting));
}

std::optional<std::string> EngineRunSessions::start_credential(const std::string& chat, const std::string& run_id) {
  return inner_->runs.with([&](const sessions::ChatMap<sessions::RunHandle>& m) -> std::optional<std::string> {
    auto it = m.find(chat);
    if (it == m.end() || it->second.run_id != run_id) return std::nullopt;
    return it->second.start_credential;
  });
}

std::optional<std::string> EngineRunSessions::fork_history_prompt(
    const std::string& chat, const doc::SessionDoc& doc, proto::HarnessId harness, const std::string& prompt,
    const std::optional<std::string>& exclude_entry, const std::optional<std::optional<std::string>>& session) {
  std::optional<std::string_view> exclude;
  if (exclude_entry) exclude = *exclude_entry;
  std::optional<SessionContext> context;
  if (session) context = SessionContext{*session};
  return run::fork_history_prompt(inner_->workspace(), chat, doc, harness, prompt, exclude, context);
}

}  // namespace quarn::engine::run
