// registry_for_platform: the harness registry of this device's platform.
//
// The mock agent is registered live (it is cheap and never enabled); every
// real harness is registered lazily with a stored description, so the harness
// list is answered at start-up without building adapters or starting
// processes. On the platform word "cloud" (compared exactly) only Claude Code,
// Codex and the mock agent stay.
//
// Adapters come in through PlatformAdapters: a harness whose adapter is not
// given stays out of the registry (resolving it fails with "harness binary
// not found: <debug text>", switching it fails with "unknown harness ...").
//
//   PlatformAdapters adapters;
//   adapters.mock = [](auto script) { return std::make_shared<MockHarness>(std::move(script)); };
//   adapters.rows[HarnessId::Kind::ClaudeCode] = {claude_installed_probe, claude_factory};
//   auto registry = registry_for_platform(device_platform(), std::move(adapters));
//   registry->load_prefs(data_dir);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/harnesses/harness_registry.h"
#include "proto/agent_event.h"

namespace quarn::engine::harnesses {

// One real harness's adapter: its installed probe (builds the adapter, asks
// it, drops it) and its factory (builds it afresh).
struct AdapterRow {
  InstalledProbe installed;
  HarnessFactory factory;
};

// The adapters this build offers, and the outside services of the registry.
struct PlatformAdapters {
  // Builds the mock agent playing `script` (the mock library's built-in
  // turn); none leaves the mock out.
  std::function<HarnessPtr(std::vector<proto::AgentEvent> script)> mock;
  // The real harnesses whose adapters exist, by kind.
  std::map<proto::HarnessId::Kind, AdapterRow> rows;
  // Starts capturing the login shell's environment in the background; the
  // default is the process-wide capture.
  std::function<void()> prewarm;
  HarnessRegistry::Services services;
};

// The stored description of each real harness, in registration order
// (Claude Code first, Muse Code last): installed true, canInstall false,
// enabled and icon none.
[[nodiscard]] const std::vector<HarnessInfo>& platform_descriptors();

// Builds the registry for `platform` (the device platform word).
[[nodiscard]] std::shared_ptr<HarnessRegistry> registry_for_platform(std::string_view platform,
                                                                     PlatformAdapters adapters);

}  // namespace quarn::engine::harnesses
