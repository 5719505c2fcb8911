// The turn driver's view of the sessions state, over the real sessions
// engine: its rows, journal, provider sessions and harness registry.
//
//   auto host = std::make_shared<EngineRunSessions>(engine.shared());
//   run.sessions = host;
//
// Safe from any thread.
#pragma once

#include <memory>

#include "engine/run/run_sessions.h"
#include "engine/sessions/engine.h"

namespace quarn::engine::run {

class EngineRunSessions final : public RunSessions {
 public:
  explicit EngineRunSessions(std::shared_ptr<sessions::Inner> inner);

  void publish(const std::string& chat, const proto::AgentEvent& event) override;
  void touch_session(const std::string& chat) override;
  void set_status_with_completion(const std::string& chat, proto::SessionStatus status, bool new_turn,
                                  std::optional<Completion> completion,
                                  std::optional<proto::DoneStatus> outcome) override;
  void set_background_tasks(const std::string& chat, std::vector<proto::BackgroundTask> tasks) override;
  void set_running_subagents(const std::string& chat, std::uint32_t count) override;
  void note_message(const std::string& chat, const std::string& text) override;
  void remember_harness_session(const std::string& chat, const std::string& session_id, const std::string& cwd,
                                proto::HarnessId harness) override;
  void note_provider_session(const doc::SessionDoc& doc, proto::HarnessId harness, const std::string& session_id,
                             const std::string& cwd, const std::optional<std::string>& message_id) override;
  bool has_pending_steers(const std::string& chat, const std::string& run_id) override;
  std::optional<std::string> steer_taken_up(const std::string& chat, const std::string& run_id) override;
  std::vector<sessions::RoutedSteer> drain_routed_steers(const std::string& chat, const std::string& run_id) override;
  void settle_steer_stop(const std::string& chat, const std::string& run_id) override;
  bool continues_with_sent_message(const std::string& chat) override;
  bool mark_shutdown_cut(const std::string& chat, const std::string& run_id) override;
  ViewState view_state(const std::string& chat) override;
  void remove_run(const std::string& chat, const std::string& run_id) override;
  void clear_resume_attempts(const std::string& chat) override;
  void flush_journal(const std::string& chat) override;
  bool update_pending(proto::HarnessId harness) override;
  bool take_rejected_resume_mark(const std::string& chat) override;
  void set_start_credential(const std::string& chat, const std::string& run_id,
                            std::optional<std::string> credential) override;
  void note_turn_start(const std::string& chat, const std::string& cwd) override;
  bool shutting_down() override;
  std::expected<std::shared_ptr<const doc::SessionDoc>, std::string> open_subagent_doc(
      const std::string& doc_id) override;
  bool owns_run(const std::string& chat, const std::string& run_id) override;
  void restore_revival(const std::string& chat, sessions::Revival revival) override;
  void reject_resume(const std::string& chat, const std::optional<std::string>& session, proto::HarnessId harness,
                     const std::string& cwd) override;
  bool awaiting_input(const std::string& chat) override;
  void set_waiting(const std::string& chat, std::optional<proto::SessionWaiting> waiting) override;
  std::optional<std::string> start_credential(const std::string& chat, const std::string& run_id) override;
  std::optional<std::string> fork_history_prompt(const std::string& chat, const doc::SessionDoc& doc,
                                                 proto::HarnessId harness, const std::string& prompt,
                                                 const std::optional<std::string>& exclude_entry,
                                                 const std::optional<std::optional<std::string>>& session) override;

 private:
  std::shared_ptr<sessions::Inner> inner_;
};

}  // namespace quarn::engine::run
