// The shared state behind a ClaudeHarness: warm processes, the initialize
// probe cache, the model catalog and the command cache. Private to the
// adapter's sources.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "adapters/claude/claude_harness.h"
#include "adapters/claude/launch.h"
#include "harness/catalog.h"
#include "harness/skills.h"
#include "rt/clock.h"
#include "rt/mutex.h"

namespace quarn::claude {

// A child started ahead of the first prompt of a chat.
struct WarmClaude {
  ClaudeProcess process;
  proto::RunRequest request;
  std::optional<std::filesystem::path> canonical_executable;
};

// The last initialize answer (or its error text) and the credentials it belongs to.
struct ProbeCache {
  std::variant<std::monostate, std::string, json::Value> result;
  std::optional<rt::Clock::TimePoint> fetched_at;
  std::array<std::uint8_t, 32> key{};
  bool key_valid = false;
};

struct ClaudeHarness::State {
  std::mutex warm_mu;
  std::map<std::string, WarmClaude> warm;
  rt::AsyncMutex probe_mu;
  ProbeCache probe;
  harness::catalog::Catalog catalog;
  harness::skills::CommandCache commands_cache;
};

// Shuts a warm process down in the background (settle, grace, SIGKILL, forget).
void retire_warm(WarmClaude entry, std::chrono::milliseconds shutdown_grace);

}  // namespace quarn::claude
