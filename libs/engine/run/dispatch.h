// Run dispatch and ending runs: the run driver's entry points.
//
// Dispatch turns one run request for a chat into a running turn on this
// device: it writes the person's message, records a new run in the sessions
// engine's run table and spawns the run's turn driver. It answers the run id,
// or the empty id when it decided that nothing runs (the message was
// cancelled by a later Stop, an interrupted turn's resumption found the chat
// moved on, a retry met a newer Stop or the shutdown, the chat was deleted).
//
//   RunDriver runs(engine, neighbours, runtime);
//   auto id = co_await runs.dispatch_with("c1", HarnessId::Kind::ClaudeCode, request, "m1", false, 0, {});
//   auto ended = co_await runs.end_run("c1");     // true once the run has left
//
// Dispatches of one chat are serialised from the run-table look-up to the
// insertion, so two fresh dispatches never both start an agent. Safe from
// any thread; cheap to copy (shared state).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "doc/doc_error.h"
#include "engine/core/engine_error.h"
#include "engine/run/intervals.h"
#include "engine/run/run_fwd.h"
#include "engine/run/steer.h"
#include "engine/sessions/engine_fwd.h"
#include "harness/harness_error.h"
#include "proto/agent.h"
#include "proto/agent_event.h"

namespace quarn::rt {
class Handle;
}  // namespace quarn::rt

namespace quarn::harness {
class Harness;
}  // namespace quarn::harness

namespace quarn::engine::run {

// The neighbours dispatch calls that live outside the sessions engine. Every
// member may be left empty; the comment says what an empty one does.
struct RunNeighbours {
  // The harness registry's resolve. Empty: every harness is unregistered
  // ("harness binary not found: " and the kind's variant name).
  std::function<std::expected<std::shared_ptr<harness::Harness>, harness::HarnessError>(const proto::HarnessId&)>
      resolve_harness;
  // Maps a projectless chat folder onto the scratch root (creating it) and
  // resolves any other path; the error is the text for the person. Empty:
  // the folder is kept as given.
  std::function<std::expected<std::string, std::string>(std::string_view cwd, const std::filesystem::path& scratch)>
      resolve_chat_cwd;
  // The registry's current run credential for the chat and harness. Empty: none.
  std::function<std::optional<std::string>(std::string_view chat, const proto::HarnessId&)> run_credential;
  // Writes the person's message into the chat's transcript (nothing when an
  // entry with that id exists). Empty: a plain user entry with the prompt.
  std::function<std::expected<void, doc::DocError>(sessions::ChatDocHandle&, std::string_view message_id,
                                                   std::string_view prompt, std::int64_t now_ms)>
      write_user_message;
  // The harness update lease and the agent sign-in wait (see TurnRun).
  std::function<boost::asio::awaitable<std::shared_ptr<void>>(proto::HarnessId)> acquire_gate;
  std::function<boost::asio::awaitable<std::optional<std::string>>()> wait_for_agent_logins;
  // The Cloud machine's setup steps; null: not a Cloud machine.
  std::shared_ptr<CloudSetup> cloud_setup;
  // The engine's own MCP server for agents; null: none.
  std::shared_ptr<const AgentMcpWiring> mcp_wiring;
  // The MCP servers of enabled plugins. Empty: plugins are not wired.
  std::function<std::vector<proto::McpServer>()> plugin_mcp_servers;
  EnvReader env;  // process_env() when empty
  // The run environments' record of plan usage (TurnRun::record_plan_usage).
  std::function<void(const std::string& credential, const proto::HarnessId& harness,
                     const proto::AgentEvent::PlanUsage& usage)>
      record_plan_usage;
  // The document host's upload of a finished subagent's transcript.
  std::function<void(const std::string& chat, const std::string& sidecar)> upload_tool_sidecar;
  // The generated-image intake (images.h); null: not wired.
  std::shared_ptr<ImageStore> images;
  // The idle reaper's children check; empty: the system's process table.
  ChildrenCheck children_check;
  // The harness registry's update lock: runs the body under it with whether
  // an update of the harness is pending, so no update is marked between the
  // test and a steer's send. Empty: a lock of the driver's own over the
  // sessions engine's registry.
  std::function<void(const proto::HarnessId&, const std::function<void(bool update_pending)>&)> under_update_lock;
  // The document host's dispatch that first stamps the chat's source
  // context; a steer orphaned by a dying run starts as a new run through it.
  // Empty: dispatch_with.
  std::function<boost::asio::awaitable<std::expected<std::string, core::EngineError>>(
      std::string chat, proto::HarnessId harness, proto::RunRequest request, std::string message_id)>
      dispatch_with_source_context;
};

// The default of RunNeighbours::write_user_message.
[[nodiscard]] std::expected<void, doc::DocError> write_user_entry(sessions::ChatDocHandle& handle,
                                                                  std::string_view message_id,
                                                                  std::string_view prompt, std::int64_t now_ms);

class RunDriver {
 public:
  using Result = std::expected<std::string, core::EngineError>;

  RunDriver(sessions::SessionsEngine engine, RunNeighbours neighbours, rt::Handle runtime);

  // A run request of the chat's document, or a retry of the turn driver.
  boost::asio::awaitable<Result> dispatch_with(std::string chat, proto::HarnessId harness, proto::RunRequest request,
                                               std::optional<std::string> message_id, bool crash_retry,
                                               std::uint8_t start_attempt,
                                               std::optional<std::uint64_t> expected_stop_count);
  // The core of every dispatch; voice conversations start idle (no person's message).
  boost::asio::awaitable<Result> dispatch_inner(std::string chat, proto::HarnessId harness, proto::RunRequest request,
                                                std::optional<std::string> message_id, bool crash_retry,
                                                bool idle_start, std::uint8_t start_attempt,
                                                std::optional<std::uint64_t> expected_stop_count);

  // Ends the chat's live run: refuses further steers, stops the turn,
  // declines open questions, cancels the run and waits (500 checks, 10 ms
  // apart) for it to leave the run table. True when it left, false when the
  // chat had no live run; an error when it was still there after the wait.
  boost::asio::awaitable<std::expected<bool, core::EngineError>> end_run(std::string chat);
  // A person's Stop: recorded even without a live run, then end_run.
  boost::asio::awaitable<std::expected<bool, core::EngineError>> user_stop(std::string chat);

  // ----- steering a running turn -----

  // The command executor's steer: stops the running turn in place when a
  // tool runs and the harness's steer stops tools (waiting up to 15 s for it
  // to settle), re-sends the steers that stop cut off in their order, then
  // routes this one. An error (an invocation the harness cannot take, an
  // earlier steer that failed) sends nothing more.
  boost::asio::awaitable<std::expected<SteerOutcome, core::EngineError>> steer_now(SteerRequest steer);
  // Puts one steer into the live run's steer channel and the transcript.
  boost::asio::awaitable<std::expected<SteerOutcome, core::EngineError>> route_steer(SteerRequest steer);
  // Stops the chat's turn while keeping its runtime; true when the stop
  // settled (no turn in flight any more and the run still live).
  boost::asio::awaitable<bool> stop_turn_keeping_runtime(std::string chat);

  // The prompt with the chat's earlier conversation for a message going
  // into a run that has not had it (`sent` is the run's flag); none when
  // the message goes as it is.
  [[nodiscard]] std::optional<std::string> warm_fork_history(std::string_view chat, const proto::HarnessId& harness,
                                                             std::string_view prompt,
                                                             const std::atomic<bool>& sent) const;

  // ----- warm start -----

  // The app's WarmStart: launches the chat's agent while its first message
  // is typed (`typed`: the person has begun typing, a longer lease). An
  // error only for an empty chat id or a harness that cannot be resolved;
  // every other refusal answers kUnsupported.
  boost::asio::awaitable<std::expected<WarmStartOutcome, core::EngineError>> warm_start(std::string chat,
                                                                                        proto::HarnessId harness,
                                                                                        proto::RunRequest request,
                                                                                        bool typed);
  // The app's WarmStop: ends the chat's warm start, if any.
  boost::asio::awaitable<void> end_warm(std::string chat);
  // Engine shutdown and app quit: ends every warm start and waits for all.
  boost::asio::awaitable<void> end_all_warm();
  // The chat's first run takes its warm start: the entry when it holds an
  // agent prepared for `harness` (its launch is waited for up to 20 s).
  boost::asio::awaitable<std::optional<WarmStart>> take_warm(std::string chat, proto::HarnessId harness);
  // A taken warm start the run does not use goes back to the harness.
  boost::asio::awaitable<void> discard_taken(std::shared_ptr<harness::Harness> harness, WarmStart taken,
                                             std::string chat, std::string why);

  const sessions::SessionsEngine& engine() const;

  // The shared state (driver_state.h); only the run driver's own sources use it.
  struct State;

 private:
  // The parked-session path of a dispatch: an answer, or none when a fresh
  // run is to start (the parked run has been ended).
  boost::asio::awaitable<std::optional<Result>> reuse_parked(const std::string& chat, const proto::HarnessId& harness,
                                                             const proto::RunRequest& request,
                                                             std::optional<std::string>& message_id, bool idle_start);
  std::shared_ptr<State> state_;
};

// The error of an end_run whose run did not leave in time.
inline constexpr std::string_view kRunStillLive = "the chat's run did not end within 5 s";

}  // namespace quarn::engine::run
