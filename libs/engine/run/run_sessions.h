// What the turn driver and dispatch use of the sessions state, the harness
// registry and the workspace host: the engine wires one implementation over
// the sessions engine; tests use a recording double.
//
// Every operation takes its own locks and returns without waiting; none is
// called with a lock of the caller held. Implementations are safe from any
// thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sessions/engine.h"
#include "proto/agent_event.h"
#include "proto/entities.h"
#include "proto/harness_id.h"

namespace quarn::doc {
class SessionDoc;
}

namespace quarn::engine::run {

// A completed turn handed to the session row.
struct Completion {
  std::string message_id;
  std::int64_t at_ms = 0;
  friend bool operator==(const Completion&, const Completion&) = default;
};

// Whether someone looks at the chat, and when its last viewer left (ms since
// the Unix epoch; 0 when unknown).
struct ViewState {
  bool viewed = false;
  std::int64_t left_at_ms = 0;
};

class RunSessions {
 public:
  virtual ~RunSessions() = default;

  // Appends the event to the chat's run journal and tells its listeners.
  virtual void publish(const std::string& chat, const proto::AgentEvent& event) = 0;
  // Refreshes the activity time of the chat's session row.
  virtual void touch_session(const std::string& chat) = 0;
  // Sets the session row; `outcome` nullopt leaves the last turn's outcome as it is.
  virtual void set_status_with_completion(const std::string& chat, proto::SessionStatus status, bool new_turn,
                                          std::optional<Completion> completion,
                                          std::optional<proto::DoneStatus> outcome) = 0;
  virtual void set_background_tasks(const std::string& chat, std::vector<proto::BackgroundTask> tasks) = 0;
  virtual void set_running_subagents(const std::string& chat, std::uint32_t count) = 0;
  // Tells the workspace that a message was posted in the chat (its preview).
  virtual void note_message(const std::string& chat, const std::string& text) = 0;
  virtual void remember_harness_session(const std::string& chat, const std::string& session_id,
                                        const std::string& cwd, proto::HarnessId harness) = 0;
  virtual void note_provider_session(const doc::SessionDoc& doc, proto::HarnessId harness,
                                     const std::string& session_id, const std::string& cwd,
                                     const std::optional<std::string>& message_id) = 0;
  virtual bool has_pending_steers(const std::string& chat, const std::string& run_id) = 0;
  // The agent took up the oldest steer routed into the run (when the chat's
  // entry still holds `run_id`). When that steer carried the earlier
  // conversation: the provider session remembered for the chat, which has
  // now had it.
  virtual std::optional<std::string> steer_taken_up(const std::string& chat, const std::string& run_id) = 0;
  // Takes the steers routed into the run and never taken up (when the
  // chat's entry still holds `run_id`).
  virtual std::vector<sessions::RoutedSteer> drain_routed_steers(const std::string& chat,
                                                                 const std::string& run_id) = 0;
  // A turn a steer stopped in place ended: when the run's steer-stop flag was
  // set (cleared here), the steers routed into the run are kept for
  // re-sending, otherwise they are dropped.
  virtual void settle_steer_stop(const std::string& chat, const std::string& run_id) = 0;
  virtual bool continues_with_sent_message(const std::string& chat) = 0;
  // True only while the engine shuts down and the run is marked as cut by it.
  virtual bool mark_shutdown_cut(const std::string& chat, const std::string& run_id) = 0;
  virtual ViewState view_state(const std::string& chat) = 0;
  // Removes the chat's run entry when it still holds `run_id`.
  virtual void remove_run(const std::string& chat, const std::string& run_id) = 0;
  virtual void clear_resume_attempts(const std::string& chat) = 0;
  // Writes the chat's run journal to disk.
  virtual void flush_journal(const std::string& chat) = 0;
  // The harness registry: an update of the harness waits for its runs.
  virtual bool update_pending(proto::HarnessId harness) = 0;
  // The rejected-resume mark of the chat, taken (removed) when set.
  virtual bool take_rejected_resume_mark(const std::string& chat) = 0;
  // The run credential the run starts with, kept on the chat's entry when it
  // still holds `run_id`.
  virtual void set_start_credential(const std::string& chat, const std::string& run_id,
                                    std::optional<std::string> credential) = 0;
  // The turn listener, when one is wired.
  virtual void note_turn_start(const std::string& chat, const std::string& cwd) = 0;

  // ----- failures and retries -----
  virtual bool shutting_down() = 0;
  // The chat's entry still holds `run_id`.
  virtual bool owns_run(const std::string& chat, const std::string& run_id) = 0;
  // Puts an interrupted turn's revival back for the run that retries it.
  virtual void restore_revival(const std::string& chat, sessions::Revival revival) = 0;
  // The provider no longer has `session`: the next dispatch neither resumes
  // it nor forgets to tell the person.
  virtual void reject_resume(const std::string& chat, const std::optional<std::string>& session,
                             proto::HarnessId harness, const std::string& cwd) = 0;
  virtual bool awaiting_input(const std::string& chat) = 0;

  // A subagent's own document, opened through the document host; the
  // error's text when it cannot be.
  virtual std::expected<std::shared_ptr<const doc::SessionDoc>, std::string> open_subagent_doc(
      const std::string& doc_id) = 0;

  // ----- background work, plan usage -----
  virtual void set_waiting(const std::string& chat, std::optional<proto::SessionWaiting> waiting) = 0;
  // The run credential the chat's entry holds when it still holds `run_id`.
  virtual std::optional<std::string> start_credential(const std::string& chat, const std::string& run_id) = 0;

  // The prompt with the chat's earlier conversation, or none (fork_history.h).
  virtual std::optional<std::string> fork_history_prompt(const std::string& chat, const doc::SessionDoc& doc,
                                                         proto::HarnessId harness, const std::string& prompt,
                                                         const std::optional<std::string>& exclude_entry,
                                                         const std::optional<std::optional<std::string>>& session) = 0;
};

}  // namespace quarn::engine::run
