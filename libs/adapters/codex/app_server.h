// One running `codex app-server` child: started with the run's environment
// and working directory, recorded in the agent-process ledger, spoken to
// over JSON-RPC lines, with its standard error kept as a short tail. Also
// the initialize handshake and the small services around a running server.
//
//   auto server = spawn_app_server(handle, exe, request);    // no handshake yet
//   auto ok = co_await initialize(*server, clock);            // two 30 s attempts at most
//   ...
//   co_await stop_app_server(*server, 3s);                    // SIGTERM, grace, SIGKILL
//
// An AppServer has one holder at a time; its client is shareable.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agentproc/owned.h"
#include "base/time.h"
#include "base/version.h"
#include "harness/harness_error.h"
#include "harness/rpc_client.h"
#include "harness/stderr_tail.h"
#include "proto/agent.h"
#include "rt/clock.h"
#include "rt/process.h"

namespace quarn::harness::background {
class BackgroundWork;
}

namespace quarn::codex {

inline constexpr std::chrono::seconds kInitializeLimit{30};
inline constexpr std::string_view kInitializeTimedOut = "codex app-server: initialize timed out";

struct AppServer {
  std::unique_ptr<agentproc::owned::Child> child;
  harness::jsonrpc::RpcClient client;
  rt::Receiver<harness::jsonrpc::Incoming> incoming;
  harness::StderrTail stderr_tail;  // its finish() is the end of standard error

  // The process has not exited and the client still reads its output.
  [[nodiscard]] bool alive();
};

// `<exe> app-server` in its own process group, PATH composed for it, all
// three streams piped, killed when dropped; in `cwd` when given.
[[nodiscard]] rt::Command app_server_command(std::string_view exe, const std::optional<std::string>& cwd);

// Starts `<exe> app-server` for the request; returns at once, without any handshake.
[[nodiscard]] std::expected<AppServer, harness::HarnessError> spawn_app_server(const rt::Handle& handle,
                                                                                std::string_view exe,
                                                                                const proto::RunRequest& request);

// {"clientInfo":{...},"capabilities":{"experimentalApi":true[,"optOutNotificationMethods":[...]]}}.
[[nodiscard]] json::Object initialize_params(bool opt_out, std::string_view version = base::kProgramVersion);

// One "initialize" request, answered within 30 s on `clock`; owns what it uses.
boost::asio::awaitable<std::expected<void, harness::HarnessError>> initialize_attempt(
    harness::jsonrpc::RpcClient client, rt::Clock& clock, bool opt_out, std::string version);

// "initialize" with the opt-out list, once more without it when that failed
// and the child still talks, then "initialized". 30 s per attempt on `clock`.
boost::asio::awaitable<std::expected<void, harness::HarnessError>> initialize(
    AppServer& server, rt::Clock& clock, std::string_view version = base::kProgramVersion);

// SIGTERM to the group, up to `grace` for the exit, then SIGKILL; reaped and forgotten.
boost::asio::awaitable<void> stop_app_server(AppServer& server, std::chrono::milliseconds grace);

// "codex app-server exited unexpectedly (...)" with the stderr tail.
boost::asio::awaitable<std::string> crash_description(AppServer& server);
// The crash description when the child is gone and the request failed
// because of it, else the error's display text.
boost::asio::awaitable<std::string> failure_description(const harness::HarnessError& error, AppServer& server);

// A random version-4 UUID text.
[[nodiscard]] std::string new_message_id();
// Replaces `id` with a fresh one; (previous, new).
std::pair<std::string, std::string> rotate(std::string& id);

// Sends "turn/interrupt" from a task of its own; failures are only logged.
void send_turn_interrupt(const harness::jsonrpc::RpcClient& client, std::string thread_id, std::string turn_id);

// Whether a process of this id (decimal text, 32-bit) exists.
[[nodiscard]] bool process_alive(std::string_view pid);

// A background command Codex started, as the session driver tracks it (by item id).
struct OpenCommand {
  std::optional<std::string> process_id;
  std::optional<std::string> turn_id;  // the turn in flight when it started
  std::string command;                 // as shown
  base::UtcTime started_at{};
};
using OpenCommands = std::map<std::string, OpenCommand>;

// Drops the turn's open commands the app server no longer lists (or,
// without a list, whose process is gone) and clears their collected output.
void prune_open_commands(OpenCommands& open, std::string_view turn_id, const std::optional<std::set<std::string>>& listed,
                         harness::background::BackgroundWork* outputs);

// Publishes the open commands whose turn is neither of the excluded ones, by
// start time then item id, as the work's background tasks.
void publish_background(harness::background::BackgroundWork& work, const OpenCommands& open,
                        const std::optional<std::string>& exclude_a, const std::optional<std::string>& exclude_b);

// Why a failed "thread/resume" means the saved conversation can't be used, if it does.
[[nodiscard]] std::optional<std::string> resume_unrecoverable(const harness::HarnessError& error);

// The inner command of a shell-wrapped command line ("/bin/zsh -lc 'ls'" -> "ls").
[[nodiscard]] std::string shown_command(std::string_view command);

}  // namespace quarn::codex
