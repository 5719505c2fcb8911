// The Claude Code harness: where `claude` is, where its configuration lives,
// the values derived from a run request, and the engine's whole interface to
// Claude Code (runs, title runs, warm starts, models, commands, skills).
//
//   auto h = std::make_shared<claude::ClaudeHarness>();   // defaults; one serves every chat
//   auto exe = h->resolve_executable();                   // path or "harness binary not found: ..."
//   auto stream = co_await h->run(request, context);      // the turn's events, one `done` per turn
//   auto mode = claude::permission_mode_name(req);        // "plan", "bypassPermissions", "acceptEdits", ...
//
// Every operation may be called from any task at once; the caches and the
// warm processes are guarded inside. Copies share them.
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
#include "harness/harness.h"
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

struct ClaudeProcess;

class ClaudeHarness final : public harness::Harness {
 public:
  ClaudeHarness();
  ~ClaudeHarness() override;

  // A fixed path of the executable; wins over every search.
  std::optional<std::filesystem::path> executable;
  std::chrono::milliseconds interrupt_grace{2000};
  std::chrono::milliseconds shutdown_grace{3000};
  // The managed MCP file Claude Code reads (title runs look for it).
  std::filesystem::path managed_mcp_file = "/Library/Application Support/ClaudeCode/managed-mcp.json";

  // The `claude` to run: the fixed path, CLAUDE_CODE_EXECUTABLE, or the
  // newest found on the search paths.
  [[nodiscard]] std::expected<std::string, harness::HarnessError> resolve_executable() const;

  // ----- harness::Harness -----
  proto::HarnessId id() const override;
  std::string display_name() const override;
  std::span<const proto::ReasoningLevel> reasoning_levels() const override;
  bool installed() const override { return resolve_executable().has_value(); }
  std::optional<std::filesystem::path> executable_path() const override;
  bool waits_on_background() const override { return true; }
  // Claude Code 2.1.312 or newer stops by itself when idle.
  bool stops_when_idle() const override;
  std::vector<proto::McpServer> configured_mcp_servers(const proto::RunRequest& request) const override;
  bool stops_turn_in_place() const override { return true; }
  bool steer_stops_tool() const override { return true; }
  bool reconfigures_in_place(const proto::RunRequest& current, const proto::RunRequest& next) const override;
  bool same_runtime(const proto::RunRequest& current, const proto::RunRequest& next) const override;
  std::span<const proto::AccessMode> access_modes() const override;
  bool supports_plan() const override { return true; }

  Async<std::vector<proto::Model>> models() const override;
  std::expected<std::optional<harness::ModelContext>, harness::HarnessError> model_context() const override;
  std::vector<proto::Model> fallback_models() const override;
  Async<harness::ModelCatalog> model_catalog(bool refresh) const override;
  Async<std::vector<proto::SlashCommand>> commands() const override;
  Async<std::vector<proto::SlashCommand>> commands_for(std::filesystem::path dir) const override;
  Async<std::optional<std::vector<harness::Skill>>> skills(std::filesystem::path dir) const override;

  Async<harness::EventStream> run_title(proto::RunRequest request, harness::RunContext context) const override;
  bool supports_warm_start() const override { return true; }
  // One warm process per key.
  Async<void> prewarm(std::string key, proto::RunRequest request) const override;
  Async<harness::EventStream> run_warm(std::string key, proto::RunRequest request,
                                       harness::RunContext context) const override;
  boost::asio::awaitable<void> discard_warm(std::string key) const override;
  Async<harness::EventStream> start_idle(proto::RunRequest request, harness::RunContext context) const override;
  Async<harness::EventStream> run(proto::RunRequest request, harness::RunContext context) const override;

  // ----- warm starts, one per key -----
  Async<void> prewarm(proto::RunRequest request, std::string key) const;
  Async<harness::EventStream> run_warm(proto::RunRequest request, std::string key, harness::RunContext context) const;

  // ----- discovery (one shared initialize probe, cached two minutes) -----
  static constexpr std::chrono::seconds kProbeLimit{25};
  static constexpr std::chrono::seconds kProbeCacheLife{120};
  std::chrono::milliseconds probe_limit = kProbeLimit;
  Async<json::Value> cached_initialize() const;
  Async<json::Value> run_discovery_probe(std::optional<std::filesystem::path> cwd) const;
  Async<std::vector<proto::Model>> discover_models() const;
  Async<std::vector<proto::SlashCommand>> discover_commands(std::optional<std::filesystem::path> cwd) const;

  struct State;

 private:
  Async<harness::EventStream> run_with_process(std::optional<ClaudeProcess> warm, proto::RunRequest request,
                                               harness::RunContext context) const;
  std::shared_ptr<State> state_;
};

[[nodiscard]] proto::HarnessId harness_id();
[[nodiscard]] std::vector<proto::ReasoningLevel> reasoning_levels();
[[nodiscard]] std::vector<proto::AccessMode> access_modes();
// "idle runtime unsupported" as a protocol error.
[[nodiscard]] harness::HarnessError start_idle_error();

// "Claude initialize timed out after 25s", then ": " and the redacted tail.
[[nodiscard]] std::string probe_timeout_message(const std::optional<std::string>& tail);
// A slash command of an initialize reply, or none.
[[nodiscard]] std::optional<proto::SlashCommand> parse_slash_command(const json::Value& value);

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
