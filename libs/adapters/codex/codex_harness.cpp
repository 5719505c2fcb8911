#include "adapters/codex/codex_harness.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Awaited calls are bound to a local first: g++ 12 may destroy the temporaries
// of a co_await expression twice.

#include <array>
#include <filesystem>

#include <spdlog/spdlog.h>

#include "adapters/codex/config.h"
#include "adapters/codex/session.h"
#include "adapters/codex/turn_input.h"
#include "adapters/codex/internal/log.h"
#include "agentproc/executable.h"
#include "agentproc/version.h"
#include "base/log/logger.h"
#include "harness/child_env.h"
#include "harness/model_context.h"
#include "rt/channel.h"
#include "rt/task.h"

namespace quarn::codex {

using harness::HarnessError;

namespace {

using internal::logger;

constexpr std::array kReasoning = {proto::ReasoningLevel::kMinimal, proto::ReasoningLevel::kLow,
                                   proto::ReasoningLevel::kMedium,  proto::ReasoningLevel::kHigh,
                                   proto::ReasoningLevel::kXhigh,   proto::ReasoningLevel::kMax,
                                   proto::ReasoningLevel::kUltra};
constexpr std::array kAccess = {proto::AccessMode::kSupervised, proto::AccessMode::kAutoAcceptEdits,
                                proto::AccessMode::kAuto, proto::AccessMode::kFullAccess};

std::optional<std::string> env_override() {
  auto v = agentproc::env_var("CODEX_EXECUTABLE");
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::expected<std::string, HarnessError> resolve() {
  if (auto v = env_override()) {
    auto file = agentproc::existing_file(*v);
    if (!file) return std::unexpected(HarnessError::binary_not_found(file.error()));
    return *file;
  }
  if (auto found = resolve_codex_executable()) return *found;
  return std::unexpected(HarnessError::binary_not_found(std::string(kNotFoundDetail)));
}

bool same_path(std::string_view a, std::string_view b) {
  return std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal();
}

}  // namespace

std::expected<void, HarnessError> check_codex_version(const std::optional<base::Version>& version) {
  if (!version) return {};
  static const base::Version minimum = *base::Version::parse("0.146.0");
  if (base::compare_precedence(*version, minimum) >= 0) return {};
  return std::unexpected(HarnessError::protocol("Codex CLI " + version->to_string() + " is too old; update it to " +
                                                minimum.to_string() +
                                                " or newer (npm install -g @openai/codex@latest)"));
}

std::optional<std::string> resolve_codex_executable() {
  if (auto v = env_override()) {
    auto file = agentproc::existing_file(*v);
    if (!file) return std::nullopt;
    return *file;
  }
  std::vector<std::string> extra;
  if (auto home = agentproc::home_dir()) {
    const std::filesystem::path h(*home);
    extra.push_back((h / ".local" / "bin" / "codex").string());
    extra.push_back((h / ".codex" / "bin" / "codex").string());
    extra.push_back((h / ".npm-global" / "bin" / "codex").string());
  }
  extra.emplace_back("/opt/homebrew/bin/codex");
  extra.emplace_back("/usr/local/bin/codex");
  return agentproc::find_on_paths("codex", extra);
}

std::expected<rt::Command, HarnessError> login_command(std::string_view codex_home) {
  auto exe = resolve();
  if (!exe) return std::unexpected(exe.error());
  rt::Command cmd;
  cmd.program = *exe;
  cmd.args = {"login"};
  harness::compose_child_path(cmd, *exe);
  harness::set_env(cmd, "CODEX_HOME", codex_home);
  return cmd;
}

proto::RunRequest title_request(proto::RunRequest r) {
  r.resume.reset();
  r.worktree.reset();
  r.attachments.clear();
  r.mcp.reset();
  r.extra_mcp.clear();
  r.model_options = json::Object{};
  r.auto_approve = false;
  r.plan = false;
  r.access = proto::AccessMode::kSupervised;
  return r;
}

bool codex_same_runtime(const proto::RunRequest& a, const proto::RunRequest& b) {
  return a.cwd == b.cwd && a.model == b.model && request_effort(a) == request_effort(b) &&
         service_tier(a) == service_tier(b) && effective_access(a) == effective_access(b) && a.plan == b.plan;
}

bool codex_reconfigures_in_place(const proto::RunRequest& current, const proto::RunRequest& next) {
  if (current.cwd != next.cwd) return false;
  if (current.model && !next.model) return false;
  if (current.reasoning && !next.reasoning) return false;
  if (service_tier(next)) return true;
  return !service_tier(current);
}

std::expected<std::string, HarnessError> CodexHarness::resolve_executable() const { return resolve(); }

CodexHarness::Async<std::string> CodexHarness::checked_executable() const {
  auto exe = resolve_executable();
  if (!exe) co_return std::unexpected(exe.error());
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(*exe, ec);
  if (ec) co_return std::unexpected(HarnessError::io(ec));
  std::string path = canonical.string();
  std::optional<base::Version> version;
  try {
    // Bound first: g++ 12 may destroy temporaries of a co_await expression twice.
    auto probe = [path] { return agentproc::binary_version(path); };
    auto pending = rt::spawn_blocking(std::move(probe));
    version = co_await std::move(pending);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
    // A failed probe leaves the version unknown.
  }
  auto ok = check_codex_version(version);
  if (!ok) co_return std::unexpected(ok.error());
  co_return path;
}

CodexHarness::Async<harness::EventStream> CodexHarness::launch(std::optional<AppServer> server, proto::RunRequest request,
                                                          harness::RunContext context, bool title, bool idle) const {
  auto command = command_request(request.prompt, "");
  if (!command) co_return std::unexpected(command.error());
  if (*command) {
    if ((*command)->method == "thread/compact/start" && !request.resume)
      co_return std::unexpected(HarnessError::protocol("/compact needs an existing Codex conversation"));
    if (!request.attachments.empty())
      co_return std::unexpected(
          HarnessError::protocol("Codex commands cannot include attachments; send them in a separate prompt"));
  }
  auto exe = co_await checked_executable();
  if (!exe) co_return std::unexpected(exe.error());
  request.sandbox = run_sandbox(request, title);
  const bool warm = server.has_value();
  if (!server) {
    auto spawned = spawn_app_server(rt::Handle::current(), *exe, request);
    if (!spawned) co_return std::unexpected(spawned.error());
    server.emplace(std::move(*spawned));
  }
  auto [tx, rx] = rt::bounded<harness::EventItem>(256);
  SessionStart start{std::move(*server), std::move(tx), std::move(request), std::move(context), std::move(*exe),
                     terminate_delay,    stop_grace,    title,              idle,               warm,
                     client_version};
  rt::spawn(run_session(std::move(start)));
  co_return std::move(rx);
}

std::optional<CodexHarness::WarmServer> CodexHarness::take_warm(const std::string& key) const {
  std::lock_guard lock(warm_mu_);
  auto node = warm_.extract(key);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

void CodexHarness::retire(WarmServer warm) const {
  auto handle = rt::Handle::try_current();
  if (!handle) return;  // destroying the entry kills the child
  auto stop = [](WarmServer w, std::chrono::milliseconds grace) -> boost::asio::awaitable<void> {
    co_await stop_app_server(w.server, grace);
  };
  rt::spawn(*handle, stop(std::move(warm), stop_grace));
}

std::size_t CodexHarness::warm_count() const {
  std::lock_guard lock(warm_mu_);
  return warm_.size();
}

std::optional<bool> CodexHarness::warm_alive(const std::string& key) const {
  std::lock_guard lock(warm_mu_);
  auto it = warm_.find(key);
  if (it == warm_.end()) return std::nullopt;
  return it->second.server.alive();
}

CodexHarness::Async<void> CodexHarness::prewarm_key(std::string key, proto::RunRequest request) const {
  auto discarding = discard_warm_key(key);
  co_await std::move(discarding);
  auto exe = co_await checked_executable();
  if (!exe) co_return std::unexpected(exe.error());
  auto server = spawn_app_server(rt::Handle::current(), *exe, request);
  if (!server) co_return std::unexpected(server.error());
  auto ready = co_await initialize(*server, rt::Handle::current().clock(), client_version);
  if (!ready) {
    co_await stop_app_server(*server, stop_grace);
    co_return std::unexpected(ready.error());
  }
  WarmServer entry{std::move(*server), std::move(*exe), request.cwd, request.env};
  std::optional<WarmServer> replaced;
  {
    std::lock_guard lock(warm_mu_);
    auto it = warm_.find(key);
    if (it != warm_.end()) {
      replaced.emplace(std::move(it->second));
      warm_.erase(it);
    }
    warm_.emplace(key, std::move(entry));
  }
  if (replaced) retire(std::move(*replaced));
  co_return std::expected<void, HarnessError>{};
}

CodexHarness::Async<harness::EventStream> CodexHarness::run_warm_key(std::string key, proto::RunRequest request,
                                                                harness::RunContext context) const {
  auto entry = take_warm(key);
  const bool alive = entry && entry->server.alive();
  auto exe = co_await checked_executable();
  std::optional<AppServer> reused;
  if (entry) {
    if (alive && exe && same_path(entry->executable, *exe) && entry->cwd == request.cwd && entry->env == request.env) {
      reused.emplace(std::move(entry->server));
    } else {
      logger()->info(log::event("warm start not used; starting afresh", {{"key", key}}));
      retire(std::move(*entry));
    }
  }
  auto launching = launch(std::move(reused), std::move(request), std::move(context), false, false);
  auto stream = co_await std::move(launching);
  co_return stream;
}

boost::asio::awaitable<void> CodexHarness::discard_warm_key(std::string key) const {
  auto entry = take_warm(key);
  if (entry) co_await stop_app_server(entry->server, stop_grace);
}

proto::HarnessId CodexHarness::id() const { return proto::HarnessId::Kind::Codex; }

std::span<const proto::ReasoningLevel> CodexHarness::reasoning_levels() const { return kReasoning; }

std::span<const proto::AccessMode> CodexHarness::access_modes() const { return kAccess; }

std::expected<std::optional<harness::ModelContext>, HarnessError> CodexHarness::model_context() const {
  auto exe = resolve_executable();
  if (!exe) return std::unexpected(exe.error());
  auto ctx = harness::model_context::credentials_fingerprint(proto::HarnessId::Kind::Codex, *exe);
  if (!ctx) return std::unexpected(ctx.error());
  return std::optional<harness::ModelContext>(std::move(*ctx));
}

std::optional<std::filesystem::path> CodexHarness::executable_path() const {
  auto exe = resolve_executable();
  if (!exe) return std::nullopt;
  return std::filesystem::path(*exe);
}

CodexHarness::Async<harness::EventStream> CodexHarness::run_title(proto::RunRequest request,
                                                             harness::RunContext context) const {
  auto launching = launch(std::nullopt, title_request(std::move(request)), std::move(context), true, false);
  auto stream = co_await std::move(launching);
  co_return stream;
}

CodexHarness::Async<void> CodexHarness::prewarm(std::string key, proto::RunRequest request) const {
  auto prewarming = prewarm_key(std::move(key), std::move(request));
  auto r = co_await std::move(prewarming);
  co_return r;
}

CodexHarness::Async<harness::EventStream> CodexHarness::run_warm(std::string key, proto::RunRequest request,
                                                            harness::RunContext context) const {
  auto starting = run_warm_key(std::move(key), std::move(request), std::move(context));
  auto stream = co_await std::move(starting);
  co_return stream;
}

boost::asio::awaitable<void> CodexHarness::discard_warm(std::string key) const {
  auto op = discard_warm_key(std::move(key));
  co_await std::move(op);
}

CodexHarness::Async<harness::EventStream> CodexHarness::start_idle(proto::RunRequest request,
                                                              harness::RunContext context) const {
  auto launching = launch(std::nullopt, std::move(request), std::move(context), false, true);
  auto stream = co_await std::move(launching);
  co_return stream;
}

CodexHarness::Async<harness::EventStream> CodexHarness::run(proto::RunRequest request, harness::RunContext context) const {
  auto launching = launch(std::nullopt, std::move(request), std::move(context), false, false);
  auto stream = co_await std::move(launching);
  co_return stream;
}

}  // namespace quarn::codex
