#include "adapters/claude/claude_harness.h"

#include "agentproc/executable.h"
#include "agentproc/version.h"
#include "base/text.h"

namespace quarn::claude {

namespace fs = std::filesystem;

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

std::optional<std::string> ClaudeHarness::executable_path() const {
  auto r = resolve_executable();
  if (!r) return std::nullopt;
  return std::move(*r);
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
