#include "engine/harnesses/platform.h"

#include <utility>

#include "adapters/mock/mock_harness.h"
#include "agentproc/shell_env.h"

namespace quarn::engine::harnesses {

namespace {

using proto::AccessMode;
using proto::HarnessId;
using proto::ReasoningLevel;
using proto::SteeringMode;
using Kind = HarnessId::Kind;

HarnessInfo row(Kind kind, std::string name, std::vector<ReasoningLevel> levels, std::vector<AccessMode> modes,
                SteeringMode steering, bool plan) {
  HarnessInfo info;
  info.id = HarnessId(kind);
  info.name = std::move(name);
  info.supports_steering = true;
  info.steering_mode = steering;
  info.reasoning_levels = std::move(levels);
  info.installed = true;
  info.can_install = false;
  info.access_modes = std::move(modes);
  info.supports_plan = plan;
  return info;
}

bool kept_on_cloud(Kind kind) { return kind == Kind::ClaudeCode || kind == Kind::Codex || kind == Kind::Mock; }

}  // namespace

const std::vector<HarnessInfo>& platform_descriptors() {
  using enum ReasoningLevel;
  using enum AccessMode;
  constexpr SteeringMode kStep = SteeringMode::kStepBoundary;
  constexpr SteeringMode kTurn = SteeringMode::kTurnBoundary;
  static const std::vector<HarnessInfo> rows = {
      row(Kind::ClaudeCode, "Claude Code", {kLow, kMedium, kHigh, kXhigh, kMax},
          {kSupervised, kAutoAcceptEdits, kAuto, kFullAccess}, kStep, true),
      row(Kind::Codex, "Codex", {kMinimal, kLow, kMedium, kHigh, kXhigh, kMax, kUltra},
          {kSupervised, kAutoAcceptEdits, kAuto, kFullAccess}, kStep, true),
      row(Kind::Cursor, "Cursor", {}, {kFullAccess}, kStep, false),
      row(Kind::Devin, "Devin", {}, {kFullAccess}, kTurn, false),
      row(Kind::Grok, "Grok", {kLow, kMedium, kHigh}, {kFullAccess}, kTurn, false),
      row(Kind::Hermes, "Hermes", {}, {kFullAccess}, kTurn, false),
      row(Kind::Fx, "fx", {}, {kSupervised, kFullAccess}, kTurn, false),
      row(Kind::Pi, "Pi", {}, {kFullAccess}, kStep, false),
      row(Kind::Opencode, "OpenCode", {kLow, kMedium, kHigh, kXhigh, kMax}, {kSupervised, kAutoAcceptEdits, kFullAccess},
          kTurn, true),
      row(Kind::Antigravity, "Antigravity", {}, {kSupervised, kAutoAcceptEdits, kFullAccess}, kTurn, false),
      row(Kind::Muse, "Muse Code", {}, {kSupervised, kFullAccess}, kStep, false),
  };
  return rows;
}

std::shared_ptr<HarnessRegistry> registry_for_platform(std::string_view platform, PlatformAdapters adapters) {
  if (adapters.prewarm) {
    adapters.prewarm();
  } else {
    agentproc::shell_env::prewarm();
  }
  auto registry = std::make_shared<HarnessRegistry>(std::move(adapters.services));
  if (adapters.mock) registry->register_harness(adapters.mock(mock::builtin_script()));
  const bool cloud = platform == "cloud";
  for (const HarnessInfo& descriptor : platform_descriptors()) {
    const Kind kind = descriptor.id.kind();
    if (cloud && !kept_on_cloud(kind)) continue;
    auto it = adapters.rows.find(kind);
    if (it == adapters.rows.end() || !it->second.factory) continue;
    registry->register_lazy(descriptor, std::move(it->second.installed), std::move(it->second.factory));
  }
  return registry;
}

}  // namespace quarn::engine::harnesses
