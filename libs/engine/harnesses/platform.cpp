#include "engine/harnesses/platform.h"

#include <utility>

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

std::vector<proto::AgentEvent> mock_demo_script() {
  using proto::AgentEvent;
  auto text = [](std::string s) { return AgentEvent{AgentEvent::TextDelta{std::move(s)}}; };
  auto exec = [](std::string id, std::string command) {
    return AgentEvent{AgentEvent::ToolCall{std::move(id), proto::ToolCall{proto::ToolCall::Exec{std::move(command)}}}};
  };
  auto result = [](std::string id) {
    AgentEvent::ToolResult done;
    done.id = std::move(id);
    return AgentEvent{std::move(done)};
  };
  std::vector<AgentEvent> script;
  script.push_back(text("## The streaming pipeline\n\nA turn passes through these stages:\n\n"));
  script.push_back(
      text("1. The message is queued in the chat.\n"
           "2. The run driver launches the agent.\n"
           "3. The agent streams its events back.\n"
           "4. Events fold into transcript parts.\n"
           "5. Each commit reaches every watcher.\n"
           "6. Sync carries it to other devices.\n\n"));
  script.push_back(exec("mock-tool-1", "make test"));
  script.push_back(result("mock-tool-1"));
  script.push_back(exec("mock-tool-2", "git log --oneline --decorate -5 && git merge-base HEAD origin/main"));
  script.push_back(result("mock-tool-2"));
  script.push_back(
      text("All stages ran. A test run prints its result like this:\n\n"
           "```text\n"
           "ran 42 tests: 42 passed, 0 failed.\n"
           "```\n\n"
           "Nothing here touched a real agent: the events above are scripted so that the "
           "app can show every part of a turn, stage after stage.\n\n"
           "*Mock harness reporting in.*"));
  script.push_back(AgentEvent{AgentEvent::Done{}});
  return script;
}

std::shared_ptr<HarnessRegistry> registry_for_platform(std::string_view platform, PlatformAdapters adapters) {
  if (adapters.prewarm) {
    adapters.prewarm();
  } else {
    agentproc::shell_env::prewarm();
  }
  auto registry = std::make_shared<HarnessRegistry>(std::move(adapters.services));
  if (adapters.mock) registry->register_harness(adapters.mock(mock_demo_script()));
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
