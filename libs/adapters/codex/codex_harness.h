// The Codex harness: finds and checks the `codex` program, starts a run on
// a fresh or a prewarmed app server, and answers the engine's questions
// about Codex runs.
//
//   auto codex = std::make_shared<codex::CodexHarness>();
//   auto events = co_await codex->run(request, context);   // EventStream or HarnessError
//   co_await codex->prewarm_key("chat-1", request);          // then run_warm_key("chat-1", ...)
//
// Every operation may run at once from any task; the only shared state is
// the map of warm app servers, touched under its lock and never across a wait.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/codex/app_server.h"
#include "base/semver.h"
#include "harness/catalog.h"
#include "harness/harness.h"

namespace quarn::codex {

// The detail of the not-found error.
inline constexpr std::string_view kNotFoundDetail =
    "codex (searched PATH, the login shell's PATH, ~/.local/bin, ~/.codex/bin, ~/.npm-global/bin, /opt/homebrew/bin, "
    "/usr/local/bin, and fnm/nvm/volta/pnpm/bun install dirs; Windows also checks USERPROFILE and explicit "
    "NVM_SYMLINK/VOLTA_HOME/PNPM_HOME; set CODEX_EXECUTABLE to override)";

// Passes unknown versions and 0.146.0 or newer (pre-releases of 0.146.0 are older).
[[nodiscard]] std::expected<void, harness::HarnessError> check_codex_version(const std::optional<base::Version>& version);

// CODEX_EXECUTABLE when it names a file, else the search; nothing when neither finds one.
[[nodiscard]] std::optional<std::string> resolve_codex_executable();

// `<codex> login` with CODEX_HOME set to `codex_home`.
[[nodiscard]] std::expected<rt::Command, harness::HarnessError> login_command(std::string_view codex_home);

// The request of a title run: nothing but prompt, folder, model, reasoning and environment.
[[nodiscard]] proto::RunRequest title_request(proto::RunRequest request);

// The warm-start reuse tests (first: the live runtime's request, second: the new one).
[[nodiscard]] bool codex_same_runtime(const proto::RunRequest& first, const proto::RunRequest& second);
[[nodiscard]] bool codex_reconfigures_in_place(const proto::RunRequest& current, const proto::RunRequest& next);

class CodexHarness final : public harness::Harness {
 public:
  std::chrono::milliseconds terminate_delay{2000};
  std::chrono::milliseconds stop_grace{3000};
  // The version reported to Codex in "initialize": the program's own.
  std::string client_version{base::kProgramVersion};

  [[nodiscard]] std::expected<std::string, harness::HarnessError> resolve_executable() const;
  // The canonical, version-checked executable every start uses.
  [[nodiscard]] Async<std::string> checked_executable() const;
  // Starts a run on `server` (a warm one) or on a fresh app server.
  [[nodiscard]] Async<harness::EventStream> launch(std::optional<AppServer> server, proto::RunRequest request,
                                                   harness::RunContext context, bool title, bool idle) const;

  // Warm app servers by key.
  [[nodiscard]] Async<void> prewarm_key(std::string key, proto::RunRequest request) const;
  [[nodiscard]] Async<harness::EventStream> run_warm_key(std::string key, proto::RunRequest request,
                                                         harness::RunContext context) const;
  boost::asio::awaitable<void> discard_warm_key(std::string key) const;
  [[nodiscard]] std::size_t warm_count() const;
  // Whether the key's warm app server still runs; none when the key holds none.
  [[nodiscard]] std::optional<bool> warm_alive(const std::string& key) const;

  // One discovery attempt: the models of a short-lived app server (never empty).
  [[nodiscard]] Async<std::vector<proto::Model>> discover_models_once() const;
  // The live source of the catalog: up to three attempts, 250 ms and 500 ms apart.
  boost::asio::awaitable<std::expected<std::vector<proto::Model>, harness::CatalogFailure>> discover_models() const;
  // The skills Codex knows for `cwd` (the engine's folder when none).
  [[nodiscard]] Async<std::vector<harness::Skill>> list_skills(std::optional<std::string> cwd) const;

  // harness::Harness
  proto::HarnessId id() const override;
  std::string display_name() const override { return "Codex"; }
  std::span<const proto::ReasoningLevel> reasoning_levels() const override;
  bool installed() const override { return resolve_executable().has_value(); }
  std::optional<std::filesystem::path> executable_path() const override;
  bool skips_turn_quiesce() const override { return true; }
  bool skips_user_turn_quiesce() const override { return true; }
  bool waits_on_background() const override { return false; }
  bool stops_when_idle() const override { return false; }
  std::vector<proto::McpServer> configured_mcp_servers(const proto::RunRequest&) const override { return {}; }
  bool stops_turn_in_place() const override { return true; }
  bool steer_stops_tool() const override { return false; }
  bool reconfigures_in_place(const proto::RunRequest& first, const proto::RunRequest& second) const override {
    return codex_reconfigures_in_place(first, second);
  }
  bool same_runtime(const proto::RunRequest& first, const proto::RunRequest& second) const override {
    return codex_same_runtime(first, second);
  }
  std::span<const proto::AccessMode> access_modes() const override;
  bool supports_plan() const override { return true; }
  Async<std::vector<proto::Model>> models() const override;
  std::expected<std::optional<harness::ModelContext>, harness::HarnessError> model_context() const override;
  std::vector<proto::Model> fallback_models() const override;
  Async<harness::ModelCatalog> model_catalog(bool refresh) const override;
  Async<std::vector<proto::SlashCommand>> commands() const override;
  Async<std::optional<std::vector<harness::Skill>>> skills(std::filesystem::path dir) const override;
  Async<harness::EventStream> run_title(proto::RunRequest request, harness::RunContext context) const override;
  bool supports_warm_start() const override { return true; }
  Async<void> prewarm(std::string key, proto::RunRequest request) const override;
  Async<harness::EventStream> run_warm(std::string key, proto::RunRequest request,
                                       harness::RunContext context) const override;
  boost::asio::awaitable<void> discard_warm(std::string key) const override;
  Async<harness::EventStream> start_idle(proto::RunRequest request, harness::RunContext context) const override;
  Async<harness::EventStream> run(proto::RunRequest request, harness::RunContext context) const override;

 private:
  struct WarmServer {
    AppServer server;
    std::string executable;
    std::string cwd;
    std::map<std::string, std::string> env;
  };
  std::optional<WarmServer> take_warm(const std::string& key) const;
  void retire(WarmServer warm) const;

  mutable harness::catalog::Catalog catalog_;
  mutable std::mutex warm_mu_;
  mutable std::map<std::string, WarmServer> warm_;
};

}  // namespace quarn::codex
