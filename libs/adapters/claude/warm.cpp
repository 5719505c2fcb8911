// Warm starts: a child launched and initialized ahead of a chat's first
// prompt, taken by the run when it still fits the request.

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <signal.h>

#include <spdlog/logger.h>

#include "adapters/claude/claude_harness.h"
#include "adapters/claude/harness_state.h"
#include "adapters/claude/mcp_config.h"
#include "adapters/claude/refresh_lock.h"
#include "adapters/claude/wire.h"
#include "agentproc/descendants.h"
#include "agentproc/refresh_lock.h"
#include "agentproc/registry.h"
#include "base/log/logger.h"
#include "rt/task.h"

namespace quarn::claude {

namespace fs = std::filesystem;

namespace {

const auto& warm_log() {
  static const auto logger = log::logger("quarn_harness::claude");
  return logger;
}

std::optional<fs::path> real_path(const std::string& path) {
  std::error_code ec;
  auto p = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return p;
}

boost::asio::awaitable<void> shut_down(WarmClaude entry, std::chrono::milliseconds grace) {
  co_await agentproc::refresh_lock::settle(refresh_lock::config_dir_for(entry.request.env), refresh_lock::kSettleLimit);
  if (entry.process.child) {
    co_await entry.process.child->shutdown(grace);
    const int pid = entry.process.child->pid();
    if (!entry.process.child->inner().exit_status()) ::kill(pid, SIGKILL);
    agentproc::registry::forget(pid);
  }
}

bool same_mcp(const proto::RunRequest& a, const proto::RunRequest& b) {
  auto da = mcp_config_document(a.mcp, a.extra_mcp);
  auto db = mcp_config_document(b.mcp, b.extra_mcp);
  if (da.has_value() != db.has_value()) return false;
  if (da && (da->text != db->text || da->carries_token != db->carries_token)) return false;
  const bool wa = a.mcp && a.mcp->waits_on_background(), wb = b.mcp && b.mcp->waits_on_background();
  const bool sa = a.mcp && a.mcp->side_chats_only(), sb = b.mcp && b.mcp->side_chats_only();
  return wa == wb && sa == sb;
}

}  // namespace

void retire_warm(WarmClaude entry, std::chrono::milliseconds shutdown_grace) {
  if (!rt::Handle::try_current()) return;  // dropping the entry kills the child
  rt::spawn(shut_down(std::move(entry), shutdown_grace));
}

// Why a kept process cannot serve `request`, or none when it can.
std::optional<std::string_view> warm_mismatch(WarmClaude& entry, const proto::RunRequest& request,
                                              const std::expected<std::string, harness::HarnessError>& exe) {
  if (!entry.process.child || entry.process.child->inner().try_wait()) return "its process exited";
  std::optional<fs::path> now_real;
  if (exe) now_real = real_path(*exe);
  if (!entry.canonical_executable || !now_real || *entry.canonical_executable != *now_real)
    return "the CLI changed since";
  const auto& a = entry.request;
  if (a.cwd != request.cwd || a.resume != request.resume || a.env != request.env ||
      wants_200k(a) != wants_200k(request) || launch_args(a) != launch_args(request) || !same_mcp(a, request))
    return "launched otherwise";
  return std::nullopt;
}

ClaudeHarness::Async<void> ClaudeHarness::prewarm(proto::RunRequest request, std::string key) const {
  co_await discard_warm(key);
  auto exe = resolve_executable();
  if (!exe) co_return std::unexpected(std::move(exe.error()));
  auto canonical = real_path(*exe);
  auto process = launch(*exe, request, false, LaunchOptions{managed_mcp_file});
  if (!process) co_return std::unexpected(std::move(process.error()));
  const int pid = process->pid();
  if (pid > 0) agentproc::set_background_priority(pid, true);
  process->stdin_.send(StdinLine{initialize_request_line(kInitializeRequestId)});
  warm_log()->debug(log::event("claude warm start", {{"key", key}, {"pid", pid}}));
  std::optional<WarmClaude> displaced;
  {
    std::lock_guard lock(state_->warm_mu);
    auto it = state_->warm.find(key);
    if (it != state_->warm.end()) {
      displaced.emplace(std::move(it->second));
      state_->warm.erase(it);
    }
    state_->warm.emplace(key, WarmClaude{std::move(*process), std::move(request), std::move(canonical)});
  }
  if (displaced) retire_warm(std::move(*displaced), shutdown_grace);
  co_return std::expected<void, harness::HarnessError>{};
}

ClaudeHarness::Async<harness::EventStream> ClaudeHarness::run_warm(proto::RunRequest request, std::string key,
                                                                  harness::RunContext context) const {
  std::optional<WarmClaude> entry;
  {
    std::lock_guard lock(state_->warm_mu);
    auto it = state_->warm.find(key);
    if (it != state_->warm.end()) {
      entry.emplace(std::move(it->second));
      state_->warm.erase(it);
    }
  }
  if (!entry) co_return co_await run_with_process(std::nullopt, std::move(request), std::move(context));
  auto why = warm_mismatch(*entry, request, resolve_executable());
  if (why) {
    warm_log()->info(log::event("warm start not used; starting afresh", {{"key", key}, {"why", *why}}));
    retire_warm(std::move(*entry), shutdown_grace);
    co_return co_await run_with_process(std::nullopt, std::move(request), std::move(context));
  }
  warm_log()->debug(log::event("claude warm start taken", {{"key", key}}));
  const int pid = entry->process.pid();
  if (pid > 0) agentproc::restore_priority(rt::Handle::current(), pid);
  std::optional<ClaudeProcess> process(std::move(entry->process));
  entry.reset();
  co_return co_await run_with_process(std::move(process), std::move(request), std::move(context));
}

boost::asio::awaitable<void> ClaudeHarness::discard_warm(std::string key) const {
  std::optional<WarmClaude> entry;
  {
    std::lock_guard lock(state_->warm_mu);
    auto it = state_->warm.find(key);
    if (it == state_->warm.end()) co_return;
    entry.emplace(std::move(it->second));
    state_->warm.erase(it);
  }
  warm_log()->debug(log::event("claude warm start ended", {{"key", key}}));
  co_await shut_down(std::move(*entry), shutdown_grace);
}

ClaudeHarness::Async<void> ClaudeHarness::prewarm(std::string key, proto::RunRequest request) const {
  auto prewarming = prewarm(std::move(request), std::move(key));
  co_return co_await std::move(prewarming);
}

ClaudeHarness::Async<harness::EventStream> ClaudeHarness::run_warm(std::string key, proto::RunRequest request,
                                                                  harness::RunContext context) const {
  auto starting = run_warm(std::move(request), std::move(key), std::move(context));
  co_return co_await std::move(starting);
}

}  // namespace quarn::claude
