// The Claude Code harness record: where `claude` is, where its configuration
// lives, the values derived from a run request and the constant answers the
// adapter gives the engine.
//
//   claude::ClaudeHarness h;                       // defaults
//   auto exe = h.resolve_executable();             // path or "harness binary not found: ..."
//   auto mode = claude::permission_mode_name(req); // "plan", "bypassPermissions", "acceptEdits", ...
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/semver.h"
#include "harness/harness_error.h"
#include "proto/agent.h"
#include "proto/harness_id.h"
#include "proto/run_settings.h"

namespace quarn::claude {

inline constexpr std::string_view kDisplayName = "Claude Code";
// The detail of the error when no `claude` is found anywhere.
inline constexpr std::string_view kNotFoundDetail =
    "claude (searched PATH, the login shell's PATH, ~/.claude/local, ~/.local/bin, /opt/homebrew/bin, "
    "/usr/local/bin, and fnm/nvm/volta/pnpm/bun install dirs; Windows also checks USERPROFILE and explicit "
    "NVM_SYMLINK/VOLTA_HOME/PNPM_HOME; set CLAUDE_CODE_EXECUTABLE to override)";

struct ClaudeHarness {
  // A fixed path of the executable; wins over every search.
  std::optional<std::filesystem::path> executable;
  std::chrono::milliseconds interrupt_grace{2000};
  std::chrono::milliseconds shutdown_grace{3000};

  // The `claude` to run: the fixed path, CLAUDE_CODE_EXECUTABLE, or the
  // newest found on the search paths.
  [[nodiscard]] std::expected<std::string, harness::HarnessError> resolve_executable() const;

  [[nodiscard]] bool installed() const { return resolve_executable().has_value(); }
  [[nodiscard]] std::optional<std::string> executable_path() const;
  // Claude Code 2.1.312 or newer stops by itself when idle.
  [[nodiscard]] bool stops_when_idle() const;
};

[[nodiscard]] proto::HarnessId harness_id();
[[nodiscard]] std::vector<proto::ReasoningLevel> reasoning_levels();
[[nodiscard]] std::vector<proto::AccessMode> access_modes();
// "idle runtime unsupported" as a protocol error.
[[nodiscard]] harness::HarnessError start_idle_error();

// True when this version stops by itself when idle (2.1.312 or newer).
[[nodiscard]] bool version_stops_when_idle(const base::Version& version);

// A ".bat"/".cmd" launcher replaced by the package's "claude.exe" beside it.
[[nodiscard]] std::string prefer_native_executable(const std::string& found);

// Claude Code's configuration folder for a run with these extra variables.
[[nodiscard]] std::filesystem::path config_root(const std::map<std::string, std::string>& env);

// "contextWindow" is the text "200k" (any case).
[[nodiscard]] bool wants_200k(const proto::RunRequest& request);
[[nodiscard]] proto::AccessMode effective_access(const proto::RunRequest& request);
[[nodiscard]] std::string permission_mode_name(const proto::RunRequest& request);
// Lower is more permissive; unknown modes rank last.
[[nodiscard]] int permission_rank(std::string_view mode);

}  // namespace quarn::claude
