// The PATH and a few variables that the user's login shell sets up, captured
// once per process for agent children.
//
//   agentproc::shell_env::prewarm();                 // at start, on its own thread
//   auto path = agentproc::shell_env::login_path();  // later; blocks until captured
//
// The capture runs the user's shells (SHELL, the account's shell, then
// /bin/zsh, /bin/bash, /bin/sh) as login shells that print their environment
// between two marker lines, and keeps the PATH and nine allow-listed
// variables. When no shell answers, a launcher program (a setting; absent on
// Linux) is asked for its PATH. The result, or none, is kept for the life of
// the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::agentproc::shell_env {

inline constexpr std::string_view kBeginMarker = "__MIRRAVEL_LIGHT_SHELL_ENV_BEGIN__";
inline constexpr std::string_view kEndMarker = "__MIRRAVEL_LIGHT_SHELL_ENV_END__";
// Set to a non-empty value, the engine starts no shell and asks no launcher.
inline constexpr const char* kSkipVariable = "MIRRAVEL_LIGHT_NO_LOGIN_SHELL";

// The captured environment. Names and values are raw bytes.
struct LoginEnv {
  std::vector<std::pair<std::string, std::string>> vars;  // allow-listed, first appearance, no repeats
  std::string path;

  friend bool operator==(const LoginEnv&, const LoginEnv&) = default;
};

struct CaptureSettings {
  using Lookup = std::function<std::optional<std::string>(std::string_view)>;
  // The engine's environment (SHELL and the skip switch are read through it).
  Lookup env;
  // The login shell of the account of the real user id.
  std::function<std::optional<std::string>()> account_shell;
  std::vector<std::string> fallback_shells{"/bin/zsh", "/bin/bash", "/bin/sh"};
  // Asked as `<launcher> getenv PATH` when no shell answered; none on Linux.
  std::optional<std::string> launcher;
  std::chrono::milliseconds overall{10000};
  std::chrono::milliseconds attempt{5000};
  std::chrono::milliseconds poll{20};
  std::chrono::milliseconds drain{250};
  std::chrono::milliseconds launcher_limit{2000};
  std::chrono::milliseconds launcher_poll{10};
  std::size_t output_cap = 2 * 1024 * 1024;
  std::size_t chunk = 8 * 1024;
};

// The defaults with the process's own environment and account.
[[nodiscard]] CaptureSettings default_settings();

// Runs the capture now (blocking, about 12 s at worst); no errors, only no result.
[[nodiscard]] std::optional<LoginEnv> run_and_capture(const CaptureSettings& settings);
// The environment text after the last BEGIN marker and before the next END marker.
[[nodiscard]] std::optional<LoginEnv> parse_capture(std::string_view output);
// The argument variants tried for a shell with file name `name`.
[[nodiscard]] std::vector<std::vector<std::string>> argument_variants(std::string_view name);
// The script given to a shell with file name `name`.
[[nodiscard]] std::string capture_script(std::string_view name);

// The process-wide result, captured on first use (concurrent first readers wait).
[[nodiscard]] const std::optional<LoginEnv>& login_env();
// A copy of the captured PATH.
[[nodiscard]] std::optional<std::string> login_path();
// Starts the capture on a detached thread; a thread that can't start is ignored.
void prewarm();

}  // namespace quarn::agentproc::shell_env
