// What the host does before a queued `run` command starts its turn: the
// run's worktree is made (or the chat's current one reused), this device
// claims the chat, a projectless chat sent from the home folder runs in its
// scratch folder, the new worktree's folder and branch are written to the
// chat's row, and a chat without a recorded configuration gets the run's.
//
//   RunPreparation prep{.workspace = host, .docs = docs, .device_id = id, .env = {}};
//   auto request = co_await prepare_run_on_pool(prep, "c1", "cmd-1", run.request);
//
// The work blocks on git and the registry, so the drain's port runs it on
// the blocking pool. A worktree asked for within a space gets no project
// setup hand-off: this engine has no project setup actions yet. Failures of the row stamps are logged and never stop
// the run; a failed worktree or claim rejects it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/core/engine_error.h"
#include "engine/dochost/doc_host.h"
#include "engine/run/intervals.h"
#include "engine/workspace_host/workspace_host.h"
#include "proto/agent.h"
#include "proto/entities.h"

namespace quarn::engine::assembly {

struct RunPreparation {
  workspace_host::WorkspaceHost workspace;
  dochost::DocHost docs;
  // Keys the checkout ids of new worktrees.
  std::string device_id;
  // Read for the worktree folder at every creation; empty: the process's.
  run::EnvReader env;
};

// The row's folder when the chat has no space and the folder is a scratch
// folder; else none.
[[nodiscard]] std::optional<std::string> scratch_chat_cwd(const proto::Chat& row);

// The preparation itself (blocking): answers the request to run, without
// its worktree, or the error that rejects the run.
[[nodiscard]] std::expected<proto::RunRequest, core::EngineError> prepare_run(const RunPreparation& prep,
                                                                            std::string_view chat,
                                                                            std::string_view command_id,
                                                                            proto::RunRequest request);

// `prepare_run` on the blocking pool of the current runtime.
boost::asio::awaitable<std::expected<proto::RunRequest, core::EngineError>> prepare_run_on_pool(
    RunPreparation prep, std::string chat, std::string command_id, proto::RunRequest request);

}  // namespace quarn::engine::assembly
