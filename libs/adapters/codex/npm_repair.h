// Repair of a global npm install of Codex that lost its native binary (npm
// left the optional dependency out): when `codex --version` reports the
// missing optional dependency, the same version is reinstalled with
// optional dependencies included, and the program checked again.
//
//   auto outcome = co_await npm_repair::repair_codex_install();
//   if (outcome.kind == npm_repair::Outcome::Kind::kFailed) log(outcome.text);
//
// npm runs as the person who runs the engine and nothing else: a refusal
// (EACCES) is reported, never retried as root, since that would run the
// package's install scripts as root unasked. Every wait is on the runtime's
// replaceable clock. Safe from any task; keeps no state.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rt/process.h"

namespace quarn::codex::npm_repair {

inline constexpr std::string_view kPackage = "@openai/codex";
inline constexpr std::chrono::seconds kCheckLimit{30};
inline constexpr std::chrono::seconds kNpmLimit{300};
inline constexpr std::size_t kTailChars = 400;

struct VersionCheck {
  enum class Kind { kHealthy, kMissingNative, kFailed };
  Kind kind = Kind::kHealthy;
  std::string text;  // why it failed
};

struct CommandOutput {
  rt::ExitStatus status;
  std::string out;
  std::string err;
};

// How npm is started: the program and the arguments before npm's own.
struct NpmLaunch {
  std::string program;
  std::vector<std::string> leading;
  friend bool operator==(const NpmLaunch&, const NpmLaunch&) = default;
};

struct Outcome {
  enum class Kind { kNothingToDo, kRepaired, kFailed };
  Kind kind = Kind::kNothingToDo;
  std::string text;  // the installed version, or the failure
};

// A command for the program: stdin from the null device, both outputs piped, killed when dropped.
[[nodiscard]] rt::Command command(std::string_view program);

// `<codex> --version` within 30 s.
boost::asio::awaitable<VersionCheck> check_version(std::string codex);

// The program with the arguments within 300 s: its output whatever the exit status, or the error text.
boost::asio::awaitable<std::expected<CommandOutput, std::string>> run_npm(std::string program,
                                                                         std::vector<std::string> args);

// npm itself, or node with the script when npm is a ".js" file.
[[nodiscard]] NpmLaunch npm_launch(const std::string& npm);

// The npm global prefix holding this install of Codex.
[[nodiscard]] std::optional<std::string> global_prefix(const std::string& codex);

// The version of the installed package (letters, digits, ".", "-", "+" only).
[[nodiscard]] std::optional<std::string> installed_version(const std::string& codex);

// "EACCES", "EPERM" or "permission denied" on standard error.
[[nodiscard]] bool permission_denied(const CommandOutput& output);

// The trimmed text's last 400 characters.
[[nodiscard]] std::string tail(std::string_view text);

// The install arguments for `target` (the package and its version): "install", "-g", ["--prefix", P], ..., target.
[[nodiscard]] std::vector<std::string> install_args(const std::optional<std::string>& prefix, const std::string& target);

// The repair with the programs given (none: nothing to do).
boost::asio::awaitable<Outcome> repair_with(std::optional<std::string> codex, std::optional<std::string> npm);

// Finds Codex and npm, then repairs.
boost::asio::awaitable<Outcome> repair_codex_install();

}  // namespace quarn::codex::npm_repair
