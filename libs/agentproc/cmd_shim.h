// Following a Windows npm command shim (a small .cmd/.bat file) to the
// script or program it starts. Only the shapes npm's shim generator writes
// are accepted; anything else gives no answer rather than a guess.
//
//   auto script = agentproc::npm_shim_target("C:/npm/npm.cmd");
//   // "C:/npm/node_modules/npm/bin/npm-cli.js" (not normalised)
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarn::agentproc {

namespace cmd_shim {

// The shim starts a native program directly (path relative to the shim's folder).
struct Executable {
  std::string path;
  friend bool operator==(const Executable&, const Executable&) = default;
};
// The shim runs a script with node, passing `arguments` to node first.
struct Script {
  std::string script;
  std::vector<std::string> arguments;
  friend bool operator==(const Script&, const Script&) = default;
};
using ShimTarget = std::variant<Executable, Script>;

// Largest shim file read.
inline constexpr std::size_t kMaxShimBytes = 16384;

// What the shim text runs, or nullopt when it is not a shim of the known shapes.
[[nodiscard]] std::optional<ShimTarget> parse(std::string_view text);
// No ! " % & ( ) < > ^ | and no control character.
[[nodiscard]] bool is_cmd_safe(std::string_view text);

}  // namespace cmd_shim

// The file a .cmd or .bat shim runs: its folder joined with the target's
// pieces (split at back and forward slashes). nullopt for anything else.
[[nodiscard]] std::optional<std::string> npm_shim_target(const std::string& path);

}  // namespace quarn::agentproc
