// Test doubles of the harness registry's tests: a harness that answers what
// it is told, adapter rows that count their calls, and the outside services.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/harnesses/harness_registry.h"
#include "engine/harnesses/platform.h"
#include "rt/channel.h"

namespace quarn::engine::harnesses::testing {

inline bool has(const std::vector<proto::HarnessId>& ids, const proto::HarnessId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A harness that describes itself as a given HarnessInfo would.
class FakeHarness final : public harness::Harness {
 public:
  explicit FakeHarness(HarnessInfo info, std::shared_ptr<std::atomic<bool>> installed = nullptr)
      : info_(std::move(info)), installed_(std::move(installed)) {}

  proto::HarnessId id() const override { return info_.id; }
  std::string display_name() const override { return info_.name; }
  bool supports_steering() const override { return info_.supports_steering; }
  proto::SteeringMode steering_mode() const override { return info_.steering_mode; }
  std::span<const proto::ReasoningLevel> reasoning_levels() const override { return info_.reasoning_levels; }
  bool installed() const override { return installed_ ? installed_->load() : info_.installed; }
  bool reconfigures_in_place(const proto::RunRequest&, const proto::RunRequest&) const override { return false; }
  std::span<const proto::AccessMode> access_modes() const override { return info_.access_modes; }
  bool supports_plan() const override { return info_.supports_plan; }
  Async<std::vector<proto::Model>> models() const override { co_return std::vector<proto::Model>{}; }
  Async<harness::EventStream> run(proto::RunRequest, harness::RunContext) const override {
    auto [tx, rx] = rt::unbounded<harness::EventItem>();
    co_return std::move(rx);
  }

  std::vector<proto::AgentEvent> script;

 private:
  HarnessInfo info_;
  std::shared_ptr<std::atomic<bool>> installed_;
};

// The mock agent as the registry sees it.
inline HarnessInfo mock_info() {
  HarnessInfo info;
  info.id = proto::HarnessId::Kind::Mock;
  info.name = "Mock";
  info.access_modes = {proto::AccessMode::kFullAccess};
  return info;
}

// Adapters for every row of the platform table, counting what they build.
// `installed` switches each kind's program on or off (all on at first).
struct CountingAdapters {
  std::map<proto::HarnessId::Kind, std::shared_ptr<std::atomic<int>>> built;
  std::map<proto::HarnessId::Kind, std::shared_ptr<std::atomic<bool>>> installed;
  std::shared_ptr<std::atomic<int>> mocks = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::vector<proto::AgentEvent>> mock_script = std::make_shared<std::vector<proto::AgentEvent>>();
  std::shared_ptr<std::atomic<int>> prewarms = std::make_shared<std::atomic<int>>(0);

  CountingAdapters() {
    for (const HarnessInfo& row : platform_descriptors()) {
      built[row.id.kind()] = std::make_shared<std::atomic<int>>(0);
      installed[row.id.kind()] = std::make_shared<std::atomic<bool>>(true);
    }
  }

  int built_count(proto::HarnessId::Kind kind) const { return built.at(kind)->load(); }
  void set_installed(proto::HarnessId::Kind kind, bool on) { installed.at(kind)->store(on); }

  // Adapters for the kinds in `kinds` (every row when empty), with the mock.
  PlatformAdapters adapters(std::set<proto::HarnessId::Kind> kinds = {}) const {
    PlatformAdapters out;
    out.prewarm = [n = prewarms] { ++*n; };
    out.mock = [n = mocks, s = mock_script](std::vector<proto::AgentEvent> script) {
      ++*n;
      *s = script;
      return std::make_shared<FakeHarness>(mock_info());
    };
    for (const HarnessInfo& row : platform_descriptors()) {
      const auto kind = row.id.kind();
      if (!kinds.empty() && !kinds.contains(kind)) continue;
      auto on = installed.at(kind);
      auto count = built.at(kind);
      out.rows[kind] = AdapterRow{
          [on] { return on->load(); },
          [row, on, count]() -> std::expected<HarnessPtr, harness::HarnessError> {
            ++*count;
            return std::make_shared<FakeHarness>(row, on);
          }};
    }
    return out;
  }
};

class FakeInstallRecipes final : public InstallRecipes {
 public:
  explicit FakeInstallRecipes(std::vector<proto::HarnessId> ids) : ids_(std::move(ids)) {}
  bool has_recipe(const proto::HarnessId& id) const override {
    return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
  }

 private:
  std::vector<proto::HarnessId> ids_;
};

// An ACP registry whose agents are all installed, with icons per id.
class FakeRegistryAgents final : public RegistryAgents {
 public:
  std::map<std::string, std::string> icons;  // by full id ("acp.x")

  HarnessPtr harness(const proto::RegistryAgent& agent, const std::string& name) const override {
    HarnessInfo info;
    info.id = proto::HarnessId(agent);
    info.name = name;
    info.steering_mode = proto::SteeringMode::kTurnBoundary;
    info.access_modes = {proto::AccessMode::kSupervised, proto::AccessMode::kFullAccess};
    return std::make_shared<FakeHarness>(info);
  }
  bool installed(const proto::RegistryAgent&) const override { return true; }
  std::optional<std::string> icon(const proto::RegistryAgent& agent) const override {
    auto it = icons.find(std::string(agent.full_text()));
    if (it == icons.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace quarn::engine::harnesses::testing
