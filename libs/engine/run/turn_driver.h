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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/run/agent_mcp.h"
#include "engine/run/intervals.h"
#include "engine/run/question.h"
#include "engine/run/run_sessions.h"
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
  EnvReader env;                             // process_env() when empty
  std::function<std::int64_t()> now_ms;      // the engine clock when empty
  IdSource new_id;                           // the engine's new_id when empty
};

// The body of the run's detached task.
boost::asio::awaitable<void> drive_run(TurnRun run);

// Log texts other parts of the engine and tests look for.
inline constexpr std::string_view kStreamEndedWithoutDone = "harness stream ended without Done";
inline constexpr std::string_view kShutdownInterruption = "Run interrupted by engine shutdown";

}  // namespace quarn::engine::run
