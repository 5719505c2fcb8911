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
#include "engine/run/agent_mcp.h"
#include "engine/run/intervals.h"
#include "engine/run/turn_driver.h"
#include "engine/sessions/engine.h"
#include "harness/harness.h"
#include "proto/agent.h"
#include "rt/runtime.h"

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

  const sessions::SessionsEngine& engine() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The error of an end_run whose run did not leave in time.
inline constexpr std::string_view kRunStillLive = "the chat's run did not end within 5 s";

}  // namespace quarn::engine::run
