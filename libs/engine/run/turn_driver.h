// The turn driver: one task per run that launches the agent and drives its
// turns until the run ends.
//
// It consumes the harness's event stream together with the run's other
// signals (stop, wake-ups, the inject channel, timers), journals and folds
// every event into the current assistant message, commits the message into
// the chat's document at most once per 120 ms, ends turns, parks a runtime
// that can take further turns, and ends the run (the run's entry leaves the
// sessions state and the session row gets its final status).
//
//   TurnRun run{...};                       // dispatch fills it, keeping the other ends
//   rt::spawn(runtime, drive_run(std::move(run)));   // detached; nobody awaits it
//
// Timers use the runtime's clock (a ManualClock in tests).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agentproc/descendants.h"
#include "engine/run/agent_mcp.h"
#include "engine/run/images.h"
#include "engine/run/intervals.h"
#include "engine/run/warm_start.h"
#include "engine/run/question.h"
#include "engine/run/run_fwd.h"
#include "engine/run/run_sessions.h"
#include "engine/sessions/engine.h"
#include "engine/sessions/titles.h"
#include "harness/harness.h"
#include "doc/parts.h"
#include "proto/agent.h"
#include "proto/agent_event.h"
#include "rt/cancel.h"
#include "rt/channel.h"
#include "rt/notify.h"
#include "rt/watch.h"

namespace quarn::doc {
class SessionDoc;
}

namespace quarn::engine::run {

// The Cloud runner's machine setup, shown as the first message of a run on a
// Cloud machine that is still being set up. Safe from any thread.
class CloudSetup {
 public:
  struct Snapshot {
    std::vector<doc::MessagePart> parts;  // the setup steps so far
    bool complete = false;
  };
  virtual ~CloudSetup() = default;
  virtual bool setup_pending() = 0;
  // The steps for the setup message `message_id`, first shown at `shown_at_ms` when known.
  virtual Snapshot setup_snapshot(std::string_view message_id, std::optional<std::int64_t> shown_at_ms) = 0;
  // Changes whenever the setup moves on.
  virtual rt::WatchReceiver<std::uint64_t> setup_watch() = 0;
  // The steps were shown; their waiters are told.
  virtual void mark_setup_shown() = 0;
};

// What the turn driver hands back to dispatch when its run cannot finish
// the work itself. Each call returns at once; the work runs detached.
class RunFollowUps {
 public:
  virtual ~RunFollowUps() = default;
  // A new dispatch of the run's message: a start retry (`start_attempt`
  // counts the retries made) or the one-time crash retry (`crash_retry`).
  virtual void redispatch(std::string chat, proto::HarnessId harness, proto::RunRequest request,
                          std::string message_id, bool crash_retry, std::uint8_t start_attempt,
                          std::uint64_t stop_count) = 0;
  // Steers the run never took up, started as new runs in their order.
  virtual void orphaned_steers(std::string chat, proto::HarnessId harness,
                               std::vector<sessions::RoutedSteer> steers) = 0;
};

// The warm starts a run may take at launch (warm_start.h).
class WarmStarts {
 public:
  virtual ~WarmStarts() = default;
  // The chat's warm start when it holds an agent prepared for `harness`.
  virtual boost::asio::awaitable<std::optional<WarmStart>> take(std::string chat, proto::HarnessId harness) = 0;
  // Removes and ends the chat's warm start (a cancelled take).
  virtual boost::asio::awaitable<void> end(std::string chat) = 0;
  // Gives a taken warm start the run does not use back to the harness.
  virtual boost::asio::awaitable<void> discard(std::shared_ptr<harness::Harness> harness, WarmStart taken,
                                               std::string chat, std::string why) = 0;
};

// ChildrenCheck: run_fwd.h.

// Everything the turn driver of one run gets from dispatch. The run's entry
// in the sessions state keeps the other ends of the channels and the shared
// cells.
struct TurnRun {
  std::string chat_id;
  std::string run_id;
  std::string user_message_id;  // the person's message this run answers
  std::string device_id;        // the sender of the segments written
  proto::HarnessId harness_id{};
  std::shared_ptr<harness::Harness> harness;
  proto::RunRequest request;
  std::shared_ptr<const doc::SessionDoc> doc;
  std::shared_ptr<RunSessions> sessions;
  bool idle_start = false;
  bool resume_found = false;
  bool crash_retry = false;
  std::uint8_t start_attempt = 0;
  bool side_chats_only = false;
  // The note to send in place of the prompt when a turn interrupted by a
  // restart is resumed.
  std::optional<std::string> resume_note;

  rt::Receiver<proto::AgentEvent> inject_rx;
  rt::WatchReceiver<bool> stop_rx;
  rt::CancellationToken cancel;
  std::shared_ptr<rt::Receiver<harness::SteerMessage>> steer_rx;
  std::shared_ptr<rt::Notify> stop_turn;
  harness::AskPerson ask;
  std::shared_ptr<PendingInputs> pending_answers;
  std::shared_ptr<std::atomic<std::uint32_t>> tools_running;
  std::shared_ptr<std::atomic<bool>> started;
  std::shared_ptr<rt::Notify> wake;       // steering wakes the loop
  std::shared_ptr<rt::Notify> wake_turn;  // the engine's wake-turn notice; may be null
  // The run-wide hold count: a parked session is neither reaped nor retired
  // while it is above 0; its notifier fires on every change.
  std::shared_ptr<rt::Notify> slot_notify;
  std::shared_ptr<std::atomic<std::uint64_t>> slot_holds;
  std::shared_ptr<harness::background::BackgroundWork> background;
  std::shared_ptr<std::atomic<std::uint32_t>> background_running;

  // The registry's current run credential for the chat and harness. Empty: none.
  std::function<std::optional<std::string>(std::string_view chat, const proto::HarnessId&)> run_credential;
  // Null when this device is no Cloud machine.
  std::shared_ptr<CloudSetup> cloud_setup;
  // The harness's update lease: waits while the harness is being updated;
  // the run holds what it answers until it ends. Empty: no lease.
  std::function<boost::asio::awaitable<std::shared_ptr<void>>(proto::HarnessId)> acquire_gate;
  // Waits until the agents' sign-ins are settled; a text is the start
  // failure shown to the person. Empty: nothing to wait for.
  std::function<boost::asio::awaitable<std::optional<std::string>>()> wait_for_agent_logins;
  // The engine's own MCP server for the agent; null when not wired.
  std::shared_ptr<const AgentMcpWiring> mcp_wiring;
  // The MCP servers of enabled plugins; empty when plugins are not wired.
  std::function<std::vector<proto::McpServer>()> plugin_mcp_servers;
  // Steering: the flag a steer sets to stop the turn in place (the driver
  // relays it to the harness), and whether the run has had the chat's
  // earlier conversation.
  std::shared_ptr<std::atomic<bool>> steer_stop;
  std::shared_ptr<std::atomic<bool>> fork_history_sent;
  // The agent's process id once the harness knows it (0 before).
  std::shared_ptr<std::atomic<std::uint32_t>> agent_pid;
  // Retries and orphaned steers go back to dispatch; null: they are dropped.
  std::shared_ptr<RunFollowUps> follow_ups;
  proto::RunRequest dispatched_request;  // the request as dispatch received it
  std::optional<sessions::Revival> revival;
  std::uint64_t stop_count = 0;  // the chat's Stops when dispatched
  // Titling armed at dispatch: fired on the run's first real output, or when
  // the run ends without any. Null: nothing armed.
  std::unique_ptr<sessions::TitleAfterFirstOutput> title_armed;
  // Titles the chat after each completed turn while it has none. Null: not wired.
  std::shared_ptr<sessions::TitleGenerator> titles;
  // The idle reaper's children check; empty: the system's process table.
  ChildrenCheck children_check;
  // The warm starts to take one from; null: none is looked for.
  std::shared_ptr<WarmStarts> warm;
  // The agent program's identity recorded at dispatch (a warm start's must match).
  std::optional<std::string> cli_identity;
  // Hands a plan usage report to the account's run environments, with the
  // run's credential. Empty: dropped.
  std::function<void(const std::string& credential, const proto::HarnessId& harness,
                     const proto::AgentEvent::PlanUsage& usage)>
      record_plan_usage;
  // The uploads store for the run's images; null: not wired (images dropped,
  // generated ones become failed tool results).
  std::shared_ptr<ImageStore> images;
  // Hands a finished subagent's transcript to the document host. Empty: dropped.
  std::function<void(const std::string& chat, const std::string& sidecar)> upload_tool_sidecar;
  // The agent's program was replaced within the last minute (asked on a
  // blocking thread); empty: its file's modification time.
  std::function<bool()> cli_replaced_recently;
  EnvReader env;                             // process_env() when empty
  std::function<std::int64_t()> now_ms;      // the engine clock when empty
  IdSource new_id;                           // the engine's new_id when empty
};

// The body of the run's detached task.
boost::asio::awaitable<void> drive_run(TurnRun run);

// Log texts other parts of the engine and tests look for.
inline constexpr std::string_view kStreamEndedWithoutDone = "harness stream ended without Done";
inline constexpr std::string_view kShutdownInterruption = "Run interrupted by engine shutdown";
inline constexpr std::string_view kStartFailureId = "e0";
inline constexpr std::string_view kResumeRejectedNotice =
    "The provider no longer has this chat's earlier session, so this reply starts a new one";
inline constexpr std::string_view kChildrenCheckFailed = "(the check failed)";

}  // namespace quarn::engine::run
