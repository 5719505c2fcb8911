// The mock's switch rules, its answers to the harness interface, and the
// fixed texts whose shape the app's views depend on.
#include <gtest/gtest.h>

#include <limits>

#include "adapters/mock/fixtures.h"
#include "adapters/mock/mock_harness.h"
#include "adapters/mock/script.h"
#include "adapters/mock/switches.h"
#include "base/json/codec.h"
#include "mock_test_util.h"

namespace quarn::mock {
namespace {

using namespace testing;

TEST(MockSwitches, OnAndNumberRules) {
  struct Case {
    std::optional<std::string> value;
    bool on;
    std::optional<std::uint64_t> number;
  };
  const Case cases[] = {
      {std::nullopt, false, std::nullopt},
      {"", false, std::nullopt},
      {"0", false, 0},
      {"false", true, std::nullopt},
      {"no", true, std::nullopt},
      {" 0", true, std::nullopt},
      {"00", true, 0},
      {"+5", true, 5},
      {"+", true, std::nullopt},
      {"-5", true, std::nullopt},
      {"5.0", true, std::nullopt},
      {" 5", true, std::nullopt},
      {"5 ", true, std::nullopt},
      {"++5", true, std::nullopt},
      {"18446744073709551615", true, std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", true, std::nullopt},
      {"\xff", false, std::nullopt},
      {"٣", true, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeEnv env;
    if (c.value) env.set(kQuestion, *c.value);
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(switch_on(env.lookup(), kQuestion), c.on);
    EXPECT_EQ(switch_number(env.lookup(), kQuestion), c.number);
  }
}

TEST(MockHarnessAnswers, InterfaceAnswersAndModels) {
  FakeEnv env;
  MockHarness mock(builtin_script(), MockOptions{env.lookup(), nullptr, "sleep"});
  EXPECT_EQ(mock.id(), proto::HarnessId(proto::HarnessId::Kind::Mock));
  EXPECT_EQ(mock.display_name(), "Mock");
  EXPECT_TRUE(mock.supports_steering());
  EXPECT_EQ(mock.steering_mode(), proto::SteeringMode::kStepBoundary);
  EXPECT_EQ(std::vector(mock.reasoning_levels().begin(), mock.reasoning_levels().end()),
            std::vector{proto::ReasoningLevel::kMedium});
  EXPECT_EQ(std::vector(mock.access_modes().begin(), mock.access_modes().end()),
            (std::vector{proto::AccessMode::kSupervised, proto::AccessMode::kAutoAcceptEdits,
                         proto::AccessMode::kFullAccess}));
  EXPECT_TRUE(mock.installed());
  EXPECT_FALSE(mock.executable_path());
  EXPECT_TRUE(mock.supports_plan());
  EXPECT_FALSE(mock.skips_turn_quiesce());
  EXPECT_FALSE(mock.skips_user_turn_quiesce());
  EXPECT_FALSE(mock.waits_on_background());
  EXPECT_FALSE(mock.stops_when_idle());
  EXPECT_FALSE(mock.supports_warm_start());
  EXPECT_FALSE(mock.reconfigures_in_place({}, {}));
  EXPECT_TRUE(mock.configured_mcp_servers({}).empty());
  EXPECT_EQ(mock.script(), fixtures::builtin_script());

  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  auto models = rt::block_on(runtime.handle(), mock.models());
  ASSERT_TRUE(models);
  EXPECT_EQ(json::to_string(*models),
            R"([{"id":"mock-1","label":"Mock 1","reasoningLevels":["medium"],"options":[]},)"
            R"({"id":"mock-fable-5","label":"Fable 5","reasoningLevels":["low","medium","high","xhigh"],"options":[]}])");
  auto skills = rt::block_on(runtime.handle(), mock.skills("/tmp"));
  ASSERT_TRUE(skills);
  EXPECT_FALSE(*skills);
}

TEST(MockHarnessAnswers, LongToolSwitchDecidesStopsAndSteering) {
  struct Case {
    const char* long_tool;
    const char* steer_waits;
    bool stops_in_place;
    bool steer_stops_tool;
  };
  const Case cases[] = {
      {nullptr, nullptr, false, false},
      {nullptr, "0", false, false},
      {"1", nullptr, true, true},
      {"1", "yes", true, false},
      {"0", nullptr, false, false},
  };
  for (const auto& c : cases) {
    FakeEnv env;
    if (c.long_tool) env.set(kLongTool, c.long_tool);
    if (c.steer_waits) env.set(kSteerWaits, c.steer_waits);
    MockHarness mock(builtin_script(), MockOptions{env.lookup(), nullptr, "sleep"});
    EXPECT_EQ(mock.stops_turn_in_place(), c.stops_in_place);
    EXPECT_EQ(mock.steer_stops_tool(), c.steer_stops_tool);
    // Read afresh: flipping the switch changes the next answer.
    env.set(kLongTool, "1");
    env.unset(kSteerWaits);
    EXPECT_TRUE(mock.steer_stops_tool());
  }
}

std::string text_at(const std::vector<proto::AgentEvent>& events, std::size_t i) { return text_of(events.at(i)); }
std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}
std::string command_of(const proto::AgentEvent& e) {
  auto* call = as<proto::AgentEvent::ToolCall>(e);
  if (call == nullptr) return {};
  auto* exec = std::get_if<proto::ToolCall::Exec>(&call->call.kind);
  return exec ? exec->command : std::string();
}
std::string inner_text(const proto::AgentEvent& e) {
  auto* s = as<proto::AgentEvent::Subagent>(e);
  if (s == nullptr) return {};
  if (auto* u = as<proto::AgentEvent::UserMessage>(*s->event)) return u->text;
  if (as<proto::AgentEvent::ToolCall>(*s->event)) return command_of(*s->event);
  return text_of(*s->event);
}

TEST(MockFixtures, TextsKeepTheirLengths) {
  const auto script = fixtures::builtin_script();
  const auto subs = fixtures::subagent_events();
  struct Case {
    const char* what;
    std::size_t size;
    std::size_t want;
  };
  const Case cases[] = {
      {"first text", text_at(script, 0).size(), 64},
      {"pipeline list", text_at(script, 1).size(), 228},
      {"workspace tests", command_of(script.at(2)).size(), 22},
      {"writer note", text_at(script, 6).size(), 265},
      {"reasoning", text_of(fixtures::thinking_events().at(0)).size(), 601},
      {"shell script", command_of(fixtures::code_tool_events().at(0)).size(), 66},
      {"code check", text_of(fixtures::code_check()).size(), 576},
      {"table check", text_of(fixtures::table_check()).size(), 362},
      {"mend check", text_of(fixtures::mend_check()).size(), 582},
      {"scout A prompt", chars(inner_text(subs.at(3))), 100},
      {"scout A grep", inner_text(subs.at(6)).size(), 37},
      {"burst test", inner_text(subs.at(15)).size(), 61},
      {"steer burst test", inner_text(subs.at(21)).size(), 61},
      {"long thread path", fixtures::kLongThreadPath.size(), 52},
      {"plan", chars(fixtures::kPlanText), 253},
      {"watch command", fixtures::background_commands()[1].command.size(), 43},
      {"decision intro", fixtures::kDecisionIntro.size(), 70},
      {"approval intro", fixtures::kApprovalIntro.size(), 32},
      {"background intro", fixtures::kBackgroundIntro.size(), 80},
  };
  for (const auto& c : cases) EXPECT_EQ(c.size, c.want) << c.what;
  const std::size_t watch_lines[] = {44, 59, 72, 68};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(fixtures::background_commands()[1].lines[i].size(), watch_lines[i]);
  EXPECT_EQ(fixtures::background_commands()[0].lines[1].size(), 38u);
  // The table's long cell is 130 characters.
  const std::string table = text_of(fixtures::table_check());
  const auto row = table.find("| Fold | ") + 9;
  EXPECT_EQ(table.find(" | 4.2ms |") - row, 130u);
}

TEST(MockFixtures, TodoChecklistUpdatesOneListInPlace) {
  const auto events = fixtures::todo_events();
  ASSERT_EQ(events.size(), 28u);
  EXPECT_EQ(text_of(events[0]), "\n### Todo check\n\nWorking through the checklist.\n\n");
  for (std::size_t k = 0; k < 9; ++k) {
    auto* call = as<proto::AgentEvent::ToolCall>(events[1 + 3 * k]);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->id, "mock-todo");
    auto* todo = std::get_if<proto::ToolCall::Todo>(&call->call.kind);
    ASSERT_NE(todo, nullptr);
    ASSERT_EQ(todo->items.size(), 8u);
    for (std::size_t j = 0; j < 8; ++j) {
      EXPECT_EQ(todo->items[j].done, j < k);
      EXPECT_EQ(todo->items[j].status.has_value(), j == k);
    }
    EXPECT_EQ(as<proto::AgentEvent::ToolResult>(events[2 + 3 * k])->id, "mock-todo");
    EXPECT_EQ(text_of(events[3 + 3 * k]), "Update " + std::to_string(k + 1) + " written.\n\n");
  }
  EXPECT_TRUE(json::to_string(as<proto::AgentEvent::ToolCall>(events[1])->call)
                  .starts_with(R"({"kind":"todo","items":[{"text":"Read the fold path in libs/doc/src","done":false,"status":"inProgress"})"));
}

TEST(MockFixtures, SubagentCheckFinishesOutOfOrder) {
  const auto events = fixtures::subagent_events();
  ASSERT_EQ(events.size(), 31u);
  auto parent = [&](std::size_t row) {
    auto* s = as<proto::AgentEvent::Subagent>(events.at(row - 1));
    return s ? s->parent_tool_use_id : std::string("top");
  };
  auto inner_type = [&](std::size_t row) {
    auto* s = as<proto::AgentEvent::Subagent>(events.at(row - 1));
    return std::string(s ? s->event->type() : events.at(row - 1).type());
  };
  // A's tool result (row 10) comes before A's first done (11) and its follow-up (12).
  EXPECT_EQ(parent(10), "top");
  EXPECT_EQ(as<proto::AgentEvent::ToolResult>(events[9])->id, "mock-sub-1");
  EXPECT_EQ(inner_type(11), "done");
  EXPECT_EQ(inner_type(12), "userMessage");
  EXPECT_EQ(parent(12), "mock-sub-1");
  // B's tool result (row 17) comes while B keeps working (18 to 31).
  EXPECT_EQ(as<proto::AgentEvent::ToolResult>(events[16])->id, "mock-sub-2");
  for (std::size_t row = 18; row <= 31; ++row) EXPECT_EQ(parent(row), "mock-sub-2") << row;
  EXPECT_EQ(inner_type(31), "done");
  auto* call = as<proto::AgentEvent::ToolCall>(events[1]);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(json::to_string(call->call),
            R"({"kind":"unknown","name":"Agent: Audit the fold path","input":{"description":"Audit the fold path",)"
            R"("prompt":"Read libs/doc and list every call site of `fold_event_into_parts`, checking each holds the byte cap."}})");
  EXPECT_TRUE(call->call.is_agent_call());
}

TEST(MockFixtures, StreamTextGrowsBySections) {
  struct Case {
    std::uint64_t seconds;
    std::size_t bytes;
    std::size_t pieces;
    bool has_diff;
  };
  const Case cases[] = {{1, 452, 29, false}, {2, 871, 55, false}, {5, 0, 0, false}, {6, 0, 0, true},
                        {180, 57833, 3615, true}};
  for (const auto& c : cases) {
    const std::string text = fixtures::stream_text(c.seconds);
    SCOPED_TRACE(c.seconds);
    if (c.bytes) {
      EXPECT_EQ(text.size(), c.bytes);
    }
    if (c.pieces) {
      EXPECT_EQ(cut_scalars(text, 16).size(), c.pieces);
    }
    EXPECT_EQ(text.find("```diff") != std::string::npos, c.has_diff);
    EXPECT_GE(text.size(), c.seconds * 320);
  }
  EXPECT_EQ(cut_scalars(fixtures::stream_text(1), 16).back().size(), 4u);
}

}  // namespace
}  // namespace quarn::mock
