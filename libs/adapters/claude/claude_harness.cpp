#include "adapters/claude/claude_harness.h"

#include "adapters/claude/harness_state.h"
#include "adapters/claude/mcp_config.h"
#include "adapters/claude/session.h"
#include "agentproc/executable.h"
#include "agentproc/version.h"
#include "base/text.h"

namespace quarn::claude {

namespace fs = std::filesystem;

ClaudeHarness::ClaudeHarness() : state_(std::make_shared<State>()) {}
ClaudeHarness::~ClaudeHarness() = default;

proto::HarnessId ClaudeHarness::id() const { return harness_id(); }
std::string ClaudeHarness::display_name() const { return std::string(kDisplayName); }

std::span<const proto::ReasoningLevel> ClaudeHarness::reasoning_levels() const {
  static const std::vector<proto::ReasoningLevel> kLevels = claude::reasoning_levels();
  return kLevels;
}

std::span<const proto::AccessMode> ClaudeHarness::access_modes() const {
  static const std::vector<proto::AccessMode> kModes = claude::access_modes();
  return kModes;
}

std::vector<proto::McpServer> ClaudeHarness::configured_mcp_servers(const proto::RunRequest& request) const {
  fs::path dir = request.cwd;
  if (dir.empty()) {
    std::error_code ec;
    dir = fs::current_path(ec);
    if (ec) dir.clear();
  }
  std::vector<proto::McpServer> out;
  for (auto& s : claude::configured_mcp_servers(request.env, dir)) {
    proto::McpServer m;
    m.command = std::move(s.command);
    m.args = std::move(s.args);
    out.push_back(std::move(m));
  }
  return out;
}

bool ClaudeHarness::same_runtime(const proto::RunRequest& current, const proto::RunRequest& next) const {
  return current.cwd == next.cwd && launch_args(current) == launch_args(next) &&
         wants_200k(current) == wants_200k(next) && effective_access(current) == effective_access(next);
}

bool ClaudeHarness::reconfigures_in_place(const proto::RunRequest& current, const proto::RunRequest& next) const {
  return current.cwd == next.cwd && current.auto_approve == next.auto_approve &&
         wants_200k(current) == wants_200k(next) &&
         permission_rank(permission_mode_name(next)) <= permission_rank(permission_mode_name(current));
}

ClaudeHarness::Async<harness::EventStream> ClaudeHarness::start_idle(proto::RunRequest, harness::RunContext) const {
  co_return std::unexpected(start_idle_error());
}

namespace {

boost::asio::awaitable<std::expected<harness::EventStream, harness::HarnessError>> start(
    const ClaudeHarness& h, std::optional<ClaudeProcess> warm, proto::RunRequest request,
    harness::RunContext context, bool title) {
  auto exe = h.resolve_executable();
  if (!exe) co_return std::unexpected(std::move(exe.error()));
  SessionConfig config{*exe, h.interrupt_grace, h.shutdown_grace, LaunchOptions{h.managed_mcp_file}};
  co_return co_await start_session(std::move(config), std::move(warm), std::move(request), std::move(context), title);
}

}  // namespace

ClaudeHarness::Async<harness::EventStream> ClaudeHarness::run(proto::RunRequest request,
                                                             harness::RunContext context) const {
  co_return co_await start(*this, std::nullopt, std::move(request), std::move(context), false);
}

ClaudeHarness::Async<harness::EventStream> ClaudeHarness::run_title(proto::RunRequest request,
                                                                   harness::RunContext context) const {
  co_return co_await start(*this, std::nullopt, title_request(std::move(request)), std::move(context), true);
}

ClaudeHarness::Async<harness::EventStream> ClaudeHarness::run_with_process(std::optional<ClaudeProcess> warm,
                                                                          proto::RunRequest request,
                                                                          harness::RunContext context) const {
  co_return co_await start(*this, std::move(warm), std::move(request), std::move(context), false);
}

std::expected<std::string, harness::HarnessError> ClaudeHarness::resolve_executable() const {
  auto existing = [](std::string_view path) -> std::expected<std::string, harness::HarnessError> {
    auto file = agentproc::existing_file(path);
    if (!file) return std::unexpected(harness::HarnessError::binary_not_found(std::move(file.error())));
    return std::move(*file);
  };
  if (executable) return existing(executable->string());
  if (auto env = agentproc::env_var("CLAUDE_CODE_EXECUTABLE"); env && !env->empty()) return existing(*env);
  std::vector<std::string> extra;
  if (auto home = agentproc::home_dir()) {
    extra.push_back((fs::path(*home) / ".claude" / "local" / "claude").string());
    extra.push_back((fs::path(*home) / ".local" / "bin" / "claude").string());
  }
  extra.emplace_back("/opt/homebrew/bin/claude");
  extra.emplace_back("/usr/local/bin/claude");
  auto found = agentproc::find_on_paths("claude", extra);
  if (!found) return std::unexpected(harness::HarnessError::binary_not_found(std::string(kNotFoundDetail)));
  return prefer_native_executable(*found);
}

std::optional<fs::path> ClaudeHarness::executable_path() const {
  auto r = resolve_executable();
  if (!r) return std::nullopt;
  return fs::path(std::move(*r));
}

bool ClaudeHarness::stops_when_idle() const {
  auto exe = resolve_executable();
  if (!exe) return false;
  auto version = agentproc::binary_version(*exe);
  return version && version_stops_when_idle(*version);
}

bool version_stops_when_idle(const base::Version& version) {
  static const base::Version kMin = *base::Version::parse("2.1.312");
  return base::compare_precedence(version, kMin) >= 0;
}

std::string prefer_native_executable(const std::string& found) {
  fs::path p(found);
  std::string ext = base::to_ascii_lower(p.extension().string());
  if (ext == ".bat" || ext == ".cmd") {
    fs::path native = p.parent_path() / "node_modules" / "@anthropic-ai" / "claude-code" / "bin" / "claude.exe";
    std::error_code ec;
    if (fs::is_regular_file(native, ec)) return native.string();
  }
  return found;
}

proto::HarnessId harness_id() { return proto::HarnessId(proto::HarnessId::Kind::ClaudeCode); }

std::vector<proto::ReasoningLevel> reasoning_levels() {
  using RL = proto::ReasoningLevel;
  return {RL::kLow, RL::kMedium, RL::kHigh, RL::kXhigh, RL::kMax};
}

std::vector<proto::AccessMode> access_modes() {
  using AM = proto::AccessMode;
  return {AM::kSupervised, AM::kAutoAcceptEdits, AM::kAuto, AM::kFullAccess};
}

harness::HarnessError start_idle_error() { return harness::HarnessError::protocol("idle runtime unsupported"); }

fs::path config_root(const std::map<std::string, std::string>& env) {
  auto get = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  if (auto dir = get("CLAUDE_CONFIG_DIR")) return *dir;
  if (auto home = get("HOME")) return fs::path(*home) / ".claude";
  if (auto dir = agentproc::env_var("CLAUDE_CONFIG_DIR"); dir && !dir->empty()) return *dir;
  return fs::path(agentproc::home_or_current_dir()) / ".claude";
}

bool wants_200k(const proto::RunRequest& request) {
  const auto* v = request.model_options.if_contains("contextWindow");
  if (v == nullptr || !v->is_string()) return false;
  std::string_view s = v->get_string();
  return s.size() == 4 && base::to_ascii_lower(s) == "200k";
}

proto::AccessMode effective_access(const proto::RunRequest& request) {
  return request.auto_approve ? proto::AccessMode::kFullAccess : request.access;
}

std::string permission_mode_name(const proto::RunRequest& request) {
  if (request.plan) return "plan";
  if (request.auto_approve) return "bypassPermissions";
  switch (request.access) {
    case proto::AccessMode::kAutoAcceptEdits:
      return "acceptEdits";
    case proto::AccessMode::kAuto:
      return "auto";
    case proto::AccessMode::kSupervised:
    case proto::AccessMode::kFullAccess:
      break;
  }
  return "default";
}

int permission_rank(std::string_view mode) {
  if (mode == "bypassPermissions") return 0;
  if (mode == "auto") return 1;
  if (mode == "acceptEdits") return 2;
  if (mode == "default") return 3;
  if (mode == "plan") return 4;
  return 5;
}

}  // namespace quarn::claude
