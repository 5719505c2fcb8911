// Model and command discovery: a short-lived `claude` asked one initialize
// request, its answer shared through a two-minute cache per harness.
#include <unistd.h>

#include <spdlog/logger.h>

#include "adapters/claude/catalog.h"
#include "adapters/claude/claude_harness.h"
#include "adapters/claude/harness_state.h"
#include "adapters/claude/refresh_lock.h"
#include "adapters/claude/stdio.h"
#include "agentproc/owned.h"
#include "agentproc/refresh_lock.h"
#include "agentproc/registry.h"
#include "base/crypto.h"
#include "base/json/parse.h"
#include "base/json/writer.h"
#include "base/log/logger.h"
#include "base/text.h"
#include "harness/adapter_helpers.h"
#include "harness/child_env.h"
#include "harness/claude/models.h"
#include "harness/lossy_lines.h"
#include "harness/model_context.h"
#include "harness/stderr_tail.h"
#include "rt/task.h"
#include "rt/time.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarn::claude {

namespace fs = std::filesystem;
using harness::HarnessError;

namespace {

const auto& discovery_log() {
  static const auto logger = log::logger("quarn_harness::claude");
  return logger;
}

constexpr std::string_view kProbeId = "mirravel-light-command-probe";
constexpr std::chrono::milliseconds kProbeExitWait{200};

// What one probe got: the initialize response, no answer, or an error text.
struct ProbeOutcome {
  std::optional<json::Value> response;
  std::optional<std::string> error;
};

boost::asio::awaitable<ProbeOutcome> probe_initialize(rt::Child::Pipe& in, harness::LossyLines& out) {
  const std::string request =
      R"({"type":"control_request","request_id":")" + std::string(kProbeId) + R"(","request":{"subtype":"initialize"}})" "\n";
  auto ec = co_await rt::write_all(in, request);
  if (ec) discovery_log()->debug(log::event("initialize request not delivered to the discovery probe", {{"error", ec.message()}}));
  for (;;) {
    auto next = co_await out.next_line();
    if (!next) co_return ProbeOutcome{std::nullopt, "io: " + next.error().message()};
    if (!*next) co_return ProbeOutcome{};
    auto v = json::parse_value(**next);
    if (!v || !v->is_object()) continue;
    const auto& o = v->get_object();
    const auto* type = o.if_contains("type");
    if (type == nullptr || !type->is_string() || type->get_string() != "control_response") continue;
    const auto* resp = o.if_contains("response");
    if (resp == nullptr || !resp->is_object()) continue;
    const auto& r = resp->get_object();
    const auto* id = r.if_contains("request_id");
    if (id == nullptr || !id->is_string() || id->get_string() != kProbeId) continue;
    const auto* subtype = r.if_contains("subtype");
    if (subtype != nullptr && subtype->is_string() && subtype->get_string() == "error") {
      const auto* e = r.if_contains("error");
      co_return ProbeOutcome{std::nullopt, e != nullptr && e->is_string() ? std::string(e->get_string())
                                                                        : std::string("initialize control request failed")};
    }
    co_return ProbeOutcome{*resp, std::nullopt};
  }
}

boost::asio::awaitable<void> retire_probe(std::unique_ptr<agentproc::owned::Child> child,
                                          std::optional<rt::Child::Pipe> in, std::string lock_dir,
                                          std::chrono::milliseconds grace) {
  co_await agentproc::refresh_lock::settle(lock_dir, refresh_lock::kSettleLimit);
  if (in) {
    boost::system::error_code ignored;
    in->close(ignored);
  }
  co_await child->shutdown(grace);
}

std::expected<std::array<std::uint8_t, 32>, HarnessError> fingerprint_digest(const std::string& exe,
                                                                             std::optional<std::string>* version) {
  auto ctx = harness::model_context::credentials_fingerprint(harness_id(), exe);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  if (version != nullptr) *version = ctx->binary_version;
  return base::sha256(ctx->key);
}

}  // namespace

std::string probe_timeout_message(const std::optional<std::string>& tail) {
  std::string text = "Claude initialize timed out after " + std::to_string(ClaudeHarness::kProbeLimit.count()) + "s";
  if (tail) text += ": " + harness::redact_secrets(*tail);
  return text;
}

std::optional<proto::SlashCommand> parse_slash_command(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  const auto& o = value.get_object();
  const auto* name = o.if_contains("name");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  std::string_view trimmed = base::trim(std::string_view(name->get_string()));
  if (trimmed.empty()) return std::nullopt;
  proto::SlashCommand c;
  c.name = std::string(trimmed);
  if (const auto* d = o.if_contains("description"); d != nullptr && d->is_string()) c.description = d->get_string();
  if (const auto* h = o.if_contains("argumentHint"); h != nullptr && h->is_string()) {
    std::string_view hint = base::trim(std::string_view(h->get_string()));
    if (!hint.empty()) c.input_hint = std::string(hint);
  }
  return c;
}

ClaudeHarness::Async<json::Value> ClaudeHarness::run_discovery_probe(std::optional<fs::path> cwd) const {
  auto exe = resolve_executable();
  if (!exe) co_return std::unexpected(std::move(exe.error()));
  rt::Command cmd{.program = *exe};
  agentproc::owned::configure(cmd);
  harness::compose_child_path(cmd, *exe);
  cmd.args = {"--print", "--input-format", "stream-json", "--output-format", "stream-json",
              "--verbose", "--settings", R"({"disableAllHooks":true})"};
  harness::set_env(cmd, "CLAUDE_CODE_AUTO_CONNECT_IDE", "0");
  harness::set_env(cmd, "CLAUDE_CODE_IDE_SKIP_AUTO_INSTALL", "1");
  if (cwd) cmd.cwd = cwd->string();
  cmd.kill_on_drop = true;
  rt::Handle handle = rt::Handle::current();
  auto started = agentproc::registry::spawn(handle, cmd);
  if (!started) co_return std::unexpected(harness::spawn_error(started.error(), cmd.cwd, *exe));
  auto child = std::make_unique<agentproc::owned::Child>(handle, std::move(*started));
  const std::string lock_dir = refresh_lock::config_dir_for({});
  harness::StderrTail tail;
  if (auto err = child->inner().take_stderr()) rt::spawn(handle, read_stderr(handle, err->release(), tail));
  auto in = child->inner().take_stdin();
  auto out = child->inner().take_stdout();
  if (!in || !out) {
    co_await agentproc::refresh_lock::settle(lock_dir, refresh_lock::kSettleLimit);
    co_await child->shutdown(shutdown_grace);
    (void)child->inner().kill();
    agentproc::registry::forget(child->pid());
    co_return std::unexpected(HarnessError::other("claude child has no stdio"));
  }
  harness::LossyLines lines(handle, out->release(), harness::LossyLines::kDefaultBuffer);
  auto& clock = rt::current_clock();
  auto outcome = co_await rt::timeout(clock, probe_limit, probe_initialize(*in, lines));
  std::expected<json::Value, HarnessError> result = std::unexpected(HarnessError::other(""));
  if (!outcome) {
    result = std::unexpected(HarnessError::other(probe_timeout_message(tail.snapshot())));
  } else if (outcome->response) {
    result = std::move(*outcome->response);
  } else if (outcome->error) {
    result = std::unexpected(HarnessError::other(*outcome->error));
  } else {
    auto status = co_await rt::timeout(clock, kProbeExitWait, child->inner().wait_exit());
    co_await tail.settle();
    std::optional<rt::ExitStatus> st;
    if (status) st = *status;
    result = std::unexpected(HarnessError::other(harness::crash_message("claude", st, tail) +
                                                 " before answering the initialize control request"));
  }
  rt::spawn(handle, retire_probe(std::move(child), std::move(in), lock_dir, shutdown_grace));
  co_return result;
}

ClaudeHarness::Async<json::Value> ClaudeHarness::cached_initialize() const {
  auto& clock = rt::current_clock();
  const auto started = clock.now();
  auto guard = co_await state_->probe_mu.lock();
  auto& cache = state_->probe;
  auto exe = resolve_executable();
  if (!exe) co_return std::unexpected(std::move(exe.error()));
  // (callables are named before the co_await: g++ 12 mishandles temporaries in it)
  auto digest_now = [e = *exe] { return fingerprint_digest(e, nullptr); };
  auto key = co_await rt::spawn_blocking(std::move(digest_now));
  if (!key) co_return std::unexpected(std::move(key.error()));
  if (!cache.key_valid || cache.key != *key) cache = ProbeCache{{}, std::nullopt, *key, true};

  bool use = false;
  if (!std::holds_alternative<std::monostate>(cache.result) && cache.fetched_at) {
    if (*cache.fetched_at >= started) {
      use = true;
    } else {
      const bool error = std::holds_alternative<std::string>(cache.result);
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - *cache.fetched_at);
      use = !error && age.count() <= 119;
    }
  }
  if (!use) {
    auto probed = co_await run_discovery_probe(std::nullopt);
    auto exe_after = resolve_executable();
    if (!exe_after) co_return std::unexpected(std::move(exe_after.error()));
    auto digest_after = [e = *exe_after] { return fingerprint_digest(e, nullptr); };
    auto key_after = co_await rt::spawn_blocking(std::move(digest_after));
    if (!key_after) co_return std::unexpected(std::move(key_after.error()));
    if (*key_after != cache.key) {
      cache = ProbeCache{};
      co_return std::unexpected(HarnessError::other("Claude credentials changed during initialize; retry"));
    }
    if (probed) {
      cache.result = *probed;
    } else {
      cache.result = probed.error().message();
    }
    cache.fetched_at = clock.now();
  }
  if (auto* text = std::get_if<std::string>(&cache.result)) co_return std::unexpected(HarnessError::other(*text));
  co_return std::get<json::Value>(cache.result);
}

ClaudeHarness::Async<std::vector<proto::Model>> ClaudeHarness::discover_models() const {
  auto reply = co_await cached_initialize();
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto exe = resolve_executable();
  if (!exe) co_return std::unexpected(std::move(exe.error()));
  std::optional<std::string> version;
  auto with_version = [e = *exe, &version] { return fingerprint_digest(e, &version); };
  auto digest = co_await rt::spawn_blocking(std::move(with_version));
  if (!digest) co_return std::unexpected(std::move(digest.error()));
  std::optional<std::string_view> v;
  if (version) v = *version;
  co_return harness::claude::merge_claude_models(catalog::models_with_overrides(), *reply, v);
}

ClaudeHarness::Async<std::vector<proto::SlashCommand>> ClaudeHarness::discover_commands(
    std::optional<fs::path> cwd) const {
  std::expected<json::Value, HarnessError> reply = std::unexpected(HarnessError::other(""));
  if (cwd) {
    reply = co_await run_discovery_probe(cwd);
  } else {
    reply = co_await cached_initialize();
  }
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  std::vector<proto::SlashCommand> out;
  const auto* body = reply->is_object() ? reply->get_object().if_contains("response") : nullptr;
  if (body == nullptr || !body->is_object()) co_return out;
  const auto* commands = body->get_object().if_contains("commands");
  if (commands == nullptr || !commands->is_array()) co_return out;
  for (const auto& c : commands->get_array())
    if (auto parsed = parse_slash_command(c)) out.push_back(std::move(*parsed));
  co_return out;
}

std::expected<std::optional<harness::ModelContext>, HarnessError> ClaudeHarness::model_context() const {
  auto exe = resolve_executable();
  if (!exe) return std::unexpected(std::move(exe.error()));
  auto ctx = harness::model_context::credentials_fingerprint(harness_id(), *exe);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  return std::optional<harness::ModelContext>(std::move(*ctx));
}

std::vector<proto::Model> ClaudeHarness::fallback_models() const {
  std::optional<std::string> version;
  if (auto exe = resolve_executable()) {
    if (auto ctx = harness::model_context::credentials_fingerprint(harness_id(), *exe)) version = ctx->binary_version;
  }
  auto models = catalog::models_with_overrides();
  catalog::retain_supported(models, version, {});
  return models;
}

ClaudeHarness::Async<harness::ModelCatalog> ClaudeHarness::model_catalog(bool refresh) const {
  auto limits = harness::catalog::discovery_limits(harness_id());
  harness::catalog::ContextFn context = [this]() -> std::expected<harness::ModelContext, HarnessError> {
    auto ctx = model_context();
    if (!ctx) return std::unexpected(std::move(ctx.error()));
    return std::move(**ctx);
  };
  harness::catalog::DiscoverFn discover = [this]() { return discover_models(); };
  co_return co_await state_->catalog.get_with_timeout(refresh, limits.timeout, std::move(context),
                                                      std::move(discover), limits.log_binary);
}

ClaudeHarness::Async<std::vector<proto::Model>> ClaudeHarness::models() const {
  auto exe = resolve_executable();
  if (!exe) co_return std::unexpected(std::move(exe.error()));
  auto catalog = co_await model_catalog(false);
  if (catalog) co_return std::move(catalog->models);
  discovery_log()->warn(log::event("Claude model discovery failed", {{"error", catalog.error().message()}, {"source", "static"}}));
  co_return fallback_models();
}

ClaudeHarness::Async<std::vector<proto::SlashCommand>> ClaudeHarness::commands() const {
  co_return co_await discover_commands(std::nullopt);
}

ClaudeHarness::Async<std::vector<proto::SlashCommand>> ClaudeHarness::commands_for(fs::path dir) const {
  harness::skills::CommandLoader loader = [this, dir]() -> boost::asio::awaitable<harness::skills::CommandsResult> {
    co_return co_await discover_commands(dir);
  };
  co_return co_await state_->commands_cache.cached_commands(dir, std::move(loader));
}

ClaudeHarness::Async<std::optional<std::vector<harness::Skill>>> ClaudeHarness::skills(fs::path dir) const {
  // The skill folders are searched while the command list is fetched.
  auto discovery = rt::spawn(harness::skills::discover(harness_id(), dir));
  auto commands = co_await commands_for(dir);
  auto joined = co_await discovery.join();
  if (!joined) co_return std::unexpected(HarnessError::protocol(joined.error().message()));
  auto found = std::move(*joined);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!commands) co_return std::unexpected(std::move(commands.error()));
  std::vector<harness::Skill> kept;
  for (auto& skill : *found) {
    bool shared_folder = false;
    for (fs::path p = fs::path(skill.path); p.has_relative_path() && p != p.parent_path(); p = p.parent_path()) {
      if (p.filename() == "skills" && p.parent_path().filename() == ".agents") {
        shared_folder = true;
        break;
      }
    }
    if (shared_folder) {
      kept.push_back(std::move(skill));
      continue;
    }
    if (!proto::valid_skill_command_name(skill.name)) continue;
    const bool listed = std::ranges::any_of(*commands, [&](const proto::SlashCommand& c) { return c.name == skill.name; });
    if (!listed) continue;
    skill.command = proto::SkillCommand{skill.name, harness_id()};
    kept.push_back(std::move(skill));
  }
  co_return std::optional<std::vector<harness::Skill>>(std::move(kept));
}

}  // namespace quarn::claude
