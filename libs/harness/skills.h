// Skills: the Markdown instruction files an agent would see for a working
// folder (home folders, the agent's configuration folder, Claude Code
// plugins, and the project folders up to the repository root), and their
// links to the agent's own slash commands.
//
//   auto list = co_await skills::discover(proto::HarnessId::Kind::ClaudeCode, cwd);
//   skills::link_skill_commands(harness_id, *list, commands);
//
// discover_at blocks on the file system and shares nothing between calls;
// discover runs it on the blocking pool. CommandCache is thread-safe.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.h"
#include "harness/harness_error.h"
#include "proto/agent_event.h"
#include "proto/harness_id.h"
#include "proto/invocation.h"

namespace quarn::rt {
class AsyncMutex;
}

namespace quarn::harness::skills {

inline constexpr std::size_t kEntryBudget = 4096;
inline constexpr std::size_t kMaxDepth = 12;
inline constexpr std::uint64_t kMaxSkillBytes = 262144;

// Reads an environment variable; the engine's own by default.
using EnvFn = std::function<std::optional<std::string>(const std::string&)>;
[[nodiscard]] EnvFn process_env();

// The Antigravity home folder, when it can be resolved; none by default
// (set by the ACP sign-in module).
void set_antigravity_home(std::function<std::optional<std::filesystem::path>()> resolver);

// The skills of `harness` for the working folder, unique by name, in
// ascending byte order of their names. Never fails: problems skip a folder or file.
[[nodiscard]] std::expected<std::vector<proto::Skill>, HarnessError> discover_at(
    proto::HarnessId harness, const std::optional<std::filesystem::path>& cwd, const std::filesystem::path& home,
    const EnvFn& env = process_env());

// discover_at with the engine's home folder, on the blocking pool.
boost::asio::awaitable<std::expected<std::vector<proto::Skill>, HarnessError>> discover(proto::HarnessId harness,
                                                                                      std::filesystem::path cwd);

// Whether the path lies in a "skills" folder whose parent is ".agents".
[[nodiscard]] bool in_agents_skills(const std::filesystem::path& path);

// Links skills to the agent's commands of the same name; for Pi, its
// "skill:<name>" commands, adding the skills discovery did not find.
void link_skill_commands(proto::HarnessId harness, std::vector<proto::Skill>& skills,
                         const std::vector<proto::SlashCommand>& commands);

using CommandsResult = std::expected<std::vector<proto::SlashCommand>, HarnessError>;
using CommandLoader = std::function<boost::asio::awaitable<CommandsResult>()>;

// Lets calls that waited behind a running command listing share its result.
class CommandCache {
 public:
  CommandCache();
  ~CommandCache();
  CommandCache(const CommandCache&) = delete;
  CommandCache& operator=(const CommandCache&) = delete;

  boost::asio::awaitable<CommandsResult> cached_commands(std::filesystem::path cwd, CommandLoader loader);

 private:
  struct Entry;
  std::unique_ptr<rt::AsyncMutex> mu_;
  std::unique_ptr<Entry> entry_;
};

// The Pi adapter's skill list: discovery, then Pi's commands for the folder.
boost::asio::awaitable<std::expected<std::vector<proto::Skill>, HarnessError>> pi_skills(std::filesystem::path cwd,
                                                                                       CommandLoader commands_for);

// An ACP agent's skill list: discovery and the cached command listing at once.
boost::asio::awaitable<std::expected<std::vector<proto::Skill>, HarnessError>> acp_skills(
    proto::HarnessId agent, std::filesystem::path cwd, CommandCache& cache, CommandLoader command_discovery);

// Adds the OpenCode server's skill commands (entries whose "source" is
// "skill") to the discovered list: a known name gets the command link, a new
// one becomes an "opencode-skill:" skill at the end.
void merge_opencode_commands(std::vector<proto::Skill>& skills, const json::Array& server_commands);

// The server's command list for the project folder; the adapter holds its
// server lock around it.
using ServerCommandsLoader = std::function<boost::asio::awaitable<std::expected<json::Array, HarnessError>>()>;

// The OpenCode adapter's skill list: discovery, then the server's skill commands.
boost::asio::awaitable<std::expected<std::vector<proto::Skill>, HarnessError>> opencode_skills(
    std::filesystem::path cwd, ServerCommandsLoader server_commands);

}  // namespace quarn::harness::skills
