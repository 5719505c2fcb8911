// Finding an agent's program by name, and the small path functions the
// harness layer shares.
//
//   auto exe = agentproc::find_on_paths("claude", {home + "/.claude/local/claude"});
//
// The search list is the engine's PATH and the login shell's PATH (the login
// one first when the engine runs with a bare system PATH), then the caller's
// extra candidate files, then the bin folders of the Node version managers.
// Candidates must be executable regular files; links to one file count once.
// When several installations remain, the one reporting the highest version
// wins (see version.h). Calls block (file system, first login-shell capture,
// version probes); all are safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::agentproc {

class VersionCache;

// What a lookup reads from the process, passed in so it can be fixed.
struct LookupContext {
  std::optional<std::string> engine_path;  // the engine's "PATH"
  std::optional<std::string> login_path;   // the login shell's PATH
  std::optional<std::string> home;         // "HOME" when set and non-empty
  std::optional<std::string> fnm_dir;      // "FNM_DIR" when set and non-empty
  VersionCache* versions = nullptr;        // the process-wide cache when null

  // The engine's own values and the captured login PATH (may run the capture).
  [[nodiscard]] static LookupContext from_process();
};

// The chosen candidate as it was built from its folder, or nullopt.
[[nodiscard]] std::optional<std::string> find_on_paths(std::string_view name, const std::vector<std::string>& extra);
[[nodiscard]] std::optional<std::string> find_on_paths(std::string_view name, const std::vector<std::string>& extra,
                                                       const LookupContext& ctx);

// The first candidate of the same search list that is a regular file; no
// execute test, no de-duplication, no probe. `login_path` comes from the caller.
[[nodiscard]] std::optional<std::string> find_first_on_paths(std::string_view name,
                                                             const std::vector<std::string>& extra,
                                                             const std::optional<std::string>& login_path);
[[nodiscard]] std::optional<std::string> find_first_on_paths(std::string_view name,
                                                             const std::vector<std::string>& extra,
                                                             const LookupContext& ctx);

// The bin folders of fnm, Volta, Bun, pnpm and nvm, in search order.
[[nodiscard]] std::vector<std::string> node_manager_dirs(const std::optional<std::string>& home,
                                                         const std::optional<std::string>& fnm_dir);

// True when `path` is absent, empty, or names only default system folders
// (or folders under the macOS cryptex prefix).
[[nodiscard]] bool is_default_system_path(const std::optional<std::string>& path);

// A path rebuilt from its components: runs of "/" as one, no trailing "/",
// "." dropped except at the very start. "/usr//./bin/" -> "/usr/bin".
[[nodiscard]] std::string path_key(std::string_view path);

// "HOME" when set and non-empty.
[[nodiscard]] std::optional<std::string> home_dir();
// "HOME", else the current directory, else ".".
[[nodiscard]] std::string home_or_current_dir();
// The same text when it names an existing regular file (links followed),
// else "<path> does not exist".
[[nodiscard]] std::expected<std::string, std::string> existing_file(std::string_view path);

// The value of an environment variable of the engine (nullopt when unset).
[[nodiscard]] std::optional<std::string> env_var(const char* name);

}  // namespace quarn::agentproc
