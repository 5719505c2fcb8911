// The platform harness list: what is registered where, what is built when,
// and how each harness is described to the app.
#include <gtest/gtest.h>

#include "base/json/codec.h"
#include "engine/harnesses/platform.h"
#include "harness/harness_info_codec.h"
#include "harness_doubles.h"

namespace quarn::engine::harnesses {
namespace {

using proto::HarnessId;
using Kind = HarnessId::Kind;
using testing::CountingAdapters;

std::vector<std::string> slugs_of(const std::vector<HarnessInfo>& infos) {
  std::vector<std::string> out;
  for (const auto& info : infos) out.push_back(info.id.slug_string());
  return out;
}

const HarnessInfo& info_for(const std::vector<HarnessInfo>& infos, Kind kind) {
  for (const auto& info : infos)
    if (info.id.kind() == kind) return info;
  throw std::runtime_error("no row for the kind");
}

TEST(PlatformList, ListsEveryRowInOrderAndOnlyThreeOnCloud) {
  const std::vector<std::string> all = {"mock", "claude-code", "codex",    "cursor",      "devin", "grok",
                                        "hermes", "fx",          "pi",     "opencode", "antigravity", "muse"};
  const std::vector<std::string> cloud = {"mock", "claude-code", "codex"};
  const struct {
    std::string platform;
    std::vector<std::string> expected;
  } cases[] = {{"macos", all}, {"linux", all}, {"", all}, {"cloud", cloud}, {"Cloud", all}, {"cloud ", all}};
  for (const auto& c : cases) {
    SCOPED_TRACE("platform '" + c.platform + "'");
    CountingAdapters counts;
    auto registry = registry_for_platform(c.platform, counts.adapters());
    EXPECT_EQ(slugs_of(registry->descriptors()), c.expected);
    EXPECT_EQ(counts.mocks->load(), 1);
    EXPECT_EQ(counts.prewarms->load(), 1);
    for (const auto& [kind, built] : counts.built) EXPECT_EQ(built->load(), 0) << HarnessId(kind).slug();
  }
}

TEST(PlatformList, BuildsALazyAdapterOnItsFirstResolveOnly) {
  CountingAdapters counts;
  auto registry = registry_for_platform("linux", counts.adapters());
  (void)registry->descriptors();
  (void)registry->enabled_set();
  EXPECT_EQ(counts.built_count(Kind::Codex), 0);

  auto first = registry->resolve(Kind::Codex);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->id(), HarnessId(Kind::Codex));
  auto second = registry->resolve(Kind::Codex);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(counts.built_count(Kind::Codex), 1);
  EXPECT_EQ(counts.built_count(Kind::Cursor), 0);
}

TEST(PlatformList, RowsWithoutAnAdapterAreRefusedByName) {
  CountingAdapters counts;
  // As this build ships: the mock agent and Claude Code only.
  auto registry = registry_for_platform("linux", counts.adapters({Kind::ClaudeCode}));
  EXPECT_EQ(slugs_of(registry->descriptors()), (std::vector<std::string>{"mock", "claude-code"}));

  auto codex = registry->resolve(Kind::Codex);
  ASSERT_FALSE(codex.has_value());
  EXPECT_EQ(codex.error().message(), "harness binary not found: Codex");
  EXPECT_EQ(codex.error().kind(), harness::HarnessError::Kind::BinaryNotFound);
  EXPECT_EQ(registry->set_enabled(Kind::Codex, true).error(), "unknown harness Codex");
  EXPECT_EQ(registry->set_enabled(Kind::Codex, false).error(), "unknown harness Codex");
  EXPECT_TRUE(registry->resolve(Kind::ClaudeCode).has_value());

  // A cloud machine never offers Cursor, whatever adapters exist.
  auto cloud = registry_for_platform("cloud", counts.adapters());
  EXPECT_EQ(cloud->resolve(Kind::Cursor).error().message(), "harness binary not found: Cursor");

  // With no adapter at all, not even the mock agent is listed.
  PlatformAdapters none;
  none.prewarm = [] {};
  EXPECT_TRUE(registry_for_platform("linux", std::move(none))->descriptors().empty());
}

TEST(PlatformList, DescribesEachHarnessOnTheWire) {
  CountingAdapters counts;
  auto registry = registry_for_platform("linux", counts.adapters());
  const auto infos = registry->descriptors();

  EXPECT_EQ(json::to_string(info_for(infos, Kind::Cursor)),
            R"({"id":"cursor","name":"Cursor","supportsSteering":true,"steeringMode":"step-boundary",)"
            R"("reasoningLevels":[],"installed":true,"canInstall":false,"enabled":true,"accessModes":["full-access"]})");
  EXPECT_EQ(json::to_string(info_for(infos, Kind::Devin)),
            R"({"id":"devin","name":"Devin","supportsSteering":true,"steeringMode":"turn-boundary",)"
            R"("reasoningLevels":[],"installed":true,"canInstall":false,"enabled":true,"accessModes":["full-access"]})");
  EXPECT_EQ(json::to_string(info_for(infos, Kind::ClaudeCode)),
            R"({"id":"claude-code","name":"Claude Code","supportsSteering":true,"steeringMode":"step-boundary",)"
            R"("reasoningLevels":["low","medium","high","xhigh","max"],"installed":true,"canInstall":false,)"
            R"("enabled":true,"accessModes":["supervised","auto-accept-edits","auto","full-access"],"supportsPlan":true})");
  EXPECT_EQ(info_for(infos, Kind::Mock).enabled, false);

  const struct {
    Kind kind;
    std::string name;
    proto::SteeringMode steering;
    std::size_t levels;
    std::size_t modes;
    bool plan;
  } rows[] = {
      {Kind::Codex, "Codex", proto::SteeringMode::kStepBoundary, 7, 4, true},
      {Kind::Grok, "Grok", proto::SteeringMode::kTurnBoundary, 3, 1, false},
      {Kind::Hermes, "Hermes", proto::SteeringMode::kTurnBoundary, 0, 1, false},
      {Kind::Fx, "fx", proto::SteeringMode::kTurnBoundary, 0, 2, false},
      {Kind::Pi, "Pi", proto::SteeringMode::kStepBoundary, 0, 1, false},
      {Kind::Opencode, "OpenCode", proto::SteeringMode::kTurnBoundary, 5, 3, true},
      {Kind::Antigravity, "Antigravity", proto::SteeringMode::kTurnBoundary, 0, 3, false},
      {Kind::Muse, "Muse Code", proto::SteeringMode::kStepBoundary, 0, 2, false},
  };
  for (const auto& r : rows) {
    const HarnessInfo& info = info_for(infos, r.kind);
    SCOPED_TRACE(info.id.slug_string());
    EXPECT_EQ(info.name, r.name);
    EXPECT_EQ(info.steering_mode, r.steering);
    EXPECT_EQ(info.reasoning_levels.size(), r.levels);
    EXPECT_EQ(info.access_modes.size(), r.modes);
    EXPECT_EQ(info.supports_plan, r.plan);
  }

  // A resolved harness is described by the adapter itself, the same way.
  ASSERT_TRUE(registry->resolve(Kind::Cursor).has_value());
  EXPECT_EQ(info_for(registry->descriptors(), Kind::Cursor), info_for(infos, Kind::Cursor));
}

TEST(PlatformList, HarnessInfoReadsBackWithItsDefaults) {
  auto info = json::from_str<HarnessInfo>(
      R"({"id":"acp.gemini","name":"Gemini","supportsSteering":false,"steeringMode":"turn-boundary",)"
      R"("reasoningLevels":["ultrathink"],"installed":false,"canInstall":true})");
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_EQ(info->id.slug(), "acp.gemini");
  EXPECT_FALSE(info->enabled.has_value());
  EXPECT_TRUE(info->access_modes.empty());
  EXPECT_FALSE(info->supports_plan);
  EXPECT_FALSE(info->icon.has_value());
  info->icon = "https://example.invalid/g.svg";
  info->enabled = false;
  EXPECT_EQ(json::from_str<HarnessInfo>(json::to_string(*info)).value(), *info);

  EXPECT_EQ(json::from_str<HarnessInfo>(R"({"id":"codex"})").error().text(),
            "missing field `name` at line 1 column 14");
}

TEST(PlatformList, MockAgentPlaysTheDemonstrationTurn) {
  CountingAdapters counts;
  (void)registry_for_platform("linux", counts.adapters());
  const auto& script = *counts.mock_script;
  ASSERT_EQ(script.size(), 8u);
  const std::vector<std::string_view> types = {"textDelta", "textDelta",  "toolCall", "toolResult",
                                               "toolCall",  "toolResult", "textDelta", "done"};
  for (std::size_t i = 0; i < script.size(); ++i) EXPECT_EQ(script[i].type(), types[i]) << i;

  using Event = proto::AgentEvent;
  for (std::size_t i : {2u, 4u}) {
    const auto& call = std::get<Event::ToolCall>(script[i].event);
    const auto& result = std::get<Event::ToolResult>(script[i + 1].event);
    EXPECT_EQ(call.id, i == 2 ? "mock-tool-1" : "mock-tool-2");
    EXPECT_TRUE(std::holds_alternative<proto::ToolCall::Exec>(call.call.kind));
    EXPECT_EQ(result.id, call.id);
    EXPECT_FALSE(result.is_error);
    EXPECT_FALSE(result.output.has_value());
  }
  EXPECT_TRUE(std::get<Event::TextDelta>(script[6].event).text.ends_with("*Mock harness reporting in.*"));
  EXPECT_EQ(std::get<Event::Done>(script[7].event), Event::Done{});
}

}  // namespace
}  // namespace quarn::engine::harnesses
