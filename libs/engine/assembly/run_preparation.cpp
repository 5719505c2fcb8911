#include "engine/assembly/run_preparation.h"

#include <filesystem>
#include <functional>
#include <system_error>

#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "doc/registry/registry_doc.h"
#include "engine/assembly/git_checkouts.h"
#include "proto/projectless.h"
#include "rt/task.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarn::engine::assembly {

namespace {

using core::EngineError;
using Prepared = std::expected<proto::RunRequest, EngineError>;

const std::shared_ptr<spdlog::logger>& run_preparation_log() {
  static const auto l = log::logger("quarn_engine::doc_host");
  return l;
}

// Two paths name the same file-system object; an error counts as different.
bool same_file(const std::string& a, const std::string& b) {
  std::error_code ec;
  const bool same = std::filesystem::equivalent(a, b, ec);
  return same && !ec;
}

// The chat's folder when it lies in a linked worktree of `repo_path`.
std::optional<std::string> reusable_worktree(const workspace_host::WorkspaceHost& workspace, std::string_view chat,
                                             const std::string& repo_path) {
  auto row = workspace.chat(chat);
  if (!row || !*row || !(*row)->cwd) return std::nullopt;
  const std::string& cwd = *(*row)->cwd;
  const std::optional<std::string> root = workspace_host::linked_worktree_root(cwd);
  if (!root || !same_file(*root, repo_path)) return std::nullopt;
  return cwd;
}

// Writes the new worktree's folder and branch into the chat's row.
void stamp_worktree(const workspace_host::WorkspaceHost& workspace, const std::string& chat,
                    const CreatedWorktree& made) {
  namespace registry = doc::registry;
  const bool cwd = workspace.change([&](registry::RegistryDoc& d) { return d.set_chat_cwd(chat, made.path); });
  if (!cwd) run_preparation_log()->warn(log::event("worktree cwd stamp failed", {{"chat", chat}, {"error", "no such chat"}}));
  const bool branch = workspace.change([&](registry::RegistryDoc& d) { return d.set_chat_branch(chat, made.branch); });
  if (!branch) run_preparation_log()->warn(log::event("worktree branch stamp failed", {{"chat", chat}, {"error", "no such chat"}}));
}

// A chat without a recorded configuration gets the run's.
void backfill_config(const RunPreparation& prep, const std::string& chat, const proto::RunRequest& request) {
  if (prep.workspace.chat_config(chat)) return;
  proto::ChatConfig config;
  config.harness = prep.docs.harness_for_request(chat, request.harness);
  config.model = request.model;
  config.reasoning = request.reasoning;
  config.model_options = request.model_options;
  config.sandbox = request.sandbox;
  config.access = request.access;
  config.plan = request.plan;
  auto written = prep.workspace.change(
      [&](doc::registry::RegistryDoc& d) { return d.set_chat_config(chat, config); });
  if (!written) {
    run_preparation_log()->warn(log::event("run-config backfill failed", {{"chat", chat}, {"error", written.error().message()}}));
  } else if (!*written) {
    run_preparation_log()->warn(log::event("run-config backfill failed", {{"chat", chat}, {"error", "no such chat"}}));
  }
}

std::function<Prepared()> prepare_job(RunPreparation prep, std::string chat, std::string command_id,
                                      proto::RunRequest request) {
  return [prep = std::move(prep), chat = std::move(chat), command_id = std::move(command_id),
          request = std::move(request)]() mutable { return prepare_run(prep, chat, command_id, std::move(request)); };
}

}  // namespace

std::optional<std::string> scratch_chat_cwd(const proto::Chat& row) {
  if (row.space_id || !row.cwd || !proto::projectless::is_scratch_cwd(*row.cwd)) return std::nullopt;
  return row.cwd;
}

Prepared prepare_run(const RunPreparation& prep, std::string_view chat_view, std::string_view /*command_id*/,
                     proto::RunRequest request) {
  const std::string chat(chat_view);
  const std::optional<proto::WorktreeSpec> spec = std::move(request.worktree);
  request.worktree.reset();

  std::optional<CreatedWorktree> made;
  if (spec) {
    if (auto reused = reusable_worktree(prep.workspace, chat, spec->repo_path)) {
      run_preparation_log()->info(log::event("worktree spec: reusing the chat's existing worktree", {{"chat", chat}, {"cwd", *reused}}));
      request.cwd = std::move(*reused);
    } else {
      auto created = create_worktree(spec->repo_path, spec->base, worktrees_root(prep.env), prep.device_id);
      if (!created) return std::unexpected(std::move(created.error()));
      run_preparation_log()->info(log::event("worktree materialized for run",
                            {{"chat", chat}, {"path", created->path}, {"branch", created->branch}}));
      request.cwd = created->path;
      made = std::move(*created);
    }
  }

  if (auto claimed = prep.workspace.claim_chat(chat, request.cwd); !claimed) {
    return std::unexpected(std::move(claimed.error()));
  }
  if (proto::projectless::is_home_cwd(request.cwd)) {
    auto row = prep.workspace.chat(chat);
    if (row && *row) {
      if (auto scratch = scratch_chat_cwd(**row)) request.cwd = std::move(*scratch);
    }
  }
  if (made) stamp_worktree(prep.workspace, chat, *made);
  backfill_config(prep, chat, request);
  return request;
}

boost::asio::awaitable<Prepared> prepare_run_on_pool(RunPreparation prep, std::string chat, std::string command_id,
                                                     proto::RunRequest request) {
  auto job = prepare_job(std::move(prep), std::move(chat), std::move(command_id), std::move(request));
  auto pending = rt::spawn_blocking(std::move(job));
  co_return co_await std::move(pending);
}

}  // namespace quarn::engine::assembly
