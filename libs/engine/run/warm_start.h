// Warm start: the agent of a chat that does not exist yet is launched while
// the person types its first message, kept by the harness under a warm key
// ("<chat>#<generation>"), and taken by the chat's first run.
//
//   auto outcome = co_await runs.warm_start("c9", HarnessId::Kind::Codex, request, true);   // "started"
//   co_await runs.end_warm("c9");                                                          // WarmStop
//
// The warm table holds at most four entries, one per chat, behind one mutex
// held only for single map operations. Generations make late actors (a
// launch, a lease watcher, a take) harmless: each acts only while the chat's
// entry still carries its generation. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/run/agent_mcp.h"
#include "engine/run/run_fwd.h"
#include "engine/sessions/engine_fwd.h"
#include "proto/agent.h"
#include "proto/harness_id.h"
#include "rt/clock.h"
#include "rt/watch.h"

namespace quarn::engine::run {

enum class WarmStartOutcome : std::uint8_t { kStarted, kRenewed, kUnsupported };
// "started", "renewed", "unsupported": the RPC answer's "outcome".
[[nodiscard]] std::string_view warm_outcome_text(WarmStartOutcome outcome);

// The launch state of an entry; it never goes back.
enum class WarmLaunch : std::uint8_t { kLaunching = 0, kReady = 1, kEnded = 2 };

// What a launch keeps for the run that takes the warm start.
struct PreparedWarm {
  std::optional<AgentMcp> mcp;
  std::optional<std::string> credential;
  std::optional<std::string> cli_identity;
  std::shared_ptr<void> gate;  // the harness gate, held shared
  std::optional<std::filesystem::path> made_dir;
  bool side_chats_only = false;
};

struct WarmStart {
  proto::HarnessId harness;
  proto::RunRequest ask;  // as stripped by the request; serves renewals
  std::string key;
  std::optional<PreparedWarm> prepared;
  rt::Clock::TimePoint touched{};
  rt::Clock::Duration lease{};
  rt::WatchReceiver<WarmLaunch> launch;
  std::uint64_t generation = 0;
};

inline constexpr std::size_t kWarmTableLimit = 4;
inline constexpr std::string_view kWarmStartEnv = "MIRRAVEL_LIGHT_WARM_START";
inline constexpr std::string_view kWarmTypedEnv = "MIRRAVEL_LIGHT_WARM_TYPED_MS";
inline constexpr std::string_view kWarmOpenEnv = "MIRRAVEL_LIGHT_WARM_OPEN_MS";
inline constexpr std::string_view kWarmNeedsChat = "a warm start needs the chat's id";

// The table of warm starts, one entry per chat, kept in the sessions
// engine's warm-start map (so every driver over the engine sees it); each
// operation takes the map's lock once.
class WarmTable {
 public:
  explicit WarmTable(sessions::Inner& inner);

  // Removes and answers the chat's entry when it carries `generation`.
  std::optional<WarmStart> take_generation(std::string_view chat, std::uint64_t generation);
  std::optional<WarmStart> take(std::string_view chat);
  std::vector<std::pair<std::string, WarmStart>> take_all();
  [[nodiscard]] bool is_current(std::string_view chat, std::uint64_t generation) const;
  // Inserts the entry unless the table is full; false when it is.
  bool insert(const std::string& chat, WarmStart entry);
  // Runs `f` on the chat's entry (null when it has none) under the lock.
  void with_entry(std::string_view chat, const std::function<void(WarmStart*)>& f);

 private:
  sessions::Guarded<sessions::ChatMap<sessions::WarmStart>>* map_;
};

// Same ask: harness, model, reasoning, model options, folder, sandbox,
// access, plan and auto-approve equal; the rest is not compared.
[[nodiscard]] bool same_ask(const proto::RunRequest& a, const proto::RunRequest& b);
// An empty directory is removed; anything else is left silently.
void remove_if_empty(const std::filesystem::path& dir);

}  // namespace quarn::engine::run
