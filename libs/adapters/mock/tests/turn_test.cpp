// Prepared turns: the default scripted turn with its switches, and the
// prompt commands, played through the harness on a manual clock.
#include <gtest/gtest.h>

#include <limits>

#include "adapters/mock/fixtures.h"
#include "adapters/mock/script.h"
#include "mock_test_util.h"

namespace quarn::mock {
namespace {

using namespace testing;
using proto::AgentEvent;
using proto::DoneStatus;

AgentEvent ev_text(std::string t) { return AgentEvent{AgentEvent::TextDelta{std::move(t)}}; }

class MockTurn : public MockTest {
 protected:
  // Plays a turn to its end, moving the clock as it waits.
  std::vector<AgentEvent> play(std::string prompt) {
    Turn t = start(request(std::move(prompt)));
    EXPECT_TRUE(drive_to_end(t));
    EXPECT_FALSE(t.errors());
    return t.events();
  }
};

TEST_F(MockTurn, NoSwitchesPlaysTheBuiltInScriptWithoutWaits) {
  // "0" leaves a scenario switch off.
  for (auto name : {kQuestion, kBackground, kLongTool, kError, kChars}) env.set(name, "0");
  for (const bool title : {false, true}) {
    Turn t = start(request("hi"), {}, SIZE_MAX, title);
    ASSERT_TRUE(t.wait_end());
    EXPECT_EQ(t.events(), builtin_script());
    EXPECT_EQ(clock->armed(), 0u);
  }
}

TEST_F(MockTurn, RepeatPlaysTheBodyAgain) {
  const std::pair<const char*, std::size_t> cases[] = {{"0", 8}, {"1", 8}, {"abc", 8}, {"2", 15}, {"3", 22}};
  for (const auto& [value, count] : cases) {
    env.set(kRepeat, value);
    const auto events = play("hi");
    ASSERT_EQ(events.size(), count) << value;
    EXPECT_EQ(events.back(), builtin_script().back());
    if (count == 15) {
      EXPECT_EQ(events[7], builtin_script()[0]);
      EXPECT_EQ(as<AgentEvent::ToolCall>(events[9])->id, "mock-tool-1");
    }
  }
}

TEST(MockScript, SplitsAtTheFirstDone) {
  auto drain = [](std::vector<AgentEvent> script, std::uint64_t repeat) {
    DefaultTurnSwitches sw;
    sw.repeat = repeat;
    auto steps = default_turn(script, sw);
    std::vector<std::string> out;
    while (auto step = steps->next()) out.push_back(text_of(step->event));
    return out;
  };
  const auto done = AgentEvent{AgentEvent::Done{}};
  EXPECT_EQ(drain({ev_text("a"), done, ev_text("b")}, 2), (std::vector<std::string>{"a", "a", "<done>", "b"}));
  EXPECT_EQ(drain({ev_text("x")}, 3), (std::vector<std::string>{"x", "x", "x"}));
  EXPECT_EQ(drain({done}, 5), (std::vector<std::string>{"<done>"}));
}

// The largest repeat count is produced as the stream is read: the first
// events come at once and memory stays flat.
TEST_F(MockTurn, HugeRepeatIsProducedAsRead) {
  env.set(kRepeat, "18446744073709551615");
  auto steps = default_turn(builtin_script(), read_default_switches(env.lookup(), 0));
  const auto script = builtin_script();
  for (std::size_t i = 0; i < 70'000; ++i) {
    auto step = steps->next();
    ASSERT_TRUE(step);
    ASSERT_EQ(step->event, script[i % 7]);
  }
  Turn t = start(request("hi"), {}, 1000);
  ASSERT_TRUE(t.wait_end());
  EXPECT_EQ(t.count(), 1000u);
  // A dropped stream ends the turn's task at its next send.
  EXPECT_TRUE(eventually([&] { return runtime.live_tasks() == 0; }));
}

TEST_F(MockTurn, CheckInsertsComeBeforeTheEndInTheirOrder) {
  for (auto name : {kCode, kTable, kMend, kError}) env.set(name, "1");
  auto events = play("hi");
  ASSERT_EQ(events.size(), 7u + 6u + 1u);
  EXPECT_EQ(as<AgentEvent::ToolCall>(events[7])->id, "mock-code-tool");
  EXPECT_EQ(as<AgentEvent::ToolResult>(events[8])->id, "mock-code-tool");
  EXPECT_EQ(events[9], fixtures::code_check());
  EXPECT_EQ(events[10], fixtures::table_check());
  EXPECT_EQ(events[11], fixtures::mend_check());
  EXPECT_EQ(events[12], fixtures::usage_limit_error());
  EXPECT_EQ(done_status(events[13]), DoneStatus::kCompleted);

  for (auto name : {kThinking, kSubagent, kTodo}) env.set(name, "on");
  events = play("hi");
  ASSERT_EQ(events.size(), 7u + 3 + 2 + 31 + 28 + 4 + 1);
  EXPECT_EQ(as<AgentEvent::ReasoningDelta>(events[7])->text, text_of(fixtures::thinking_events()[0]));
  EXPECT_EQ(as<AgentEvent::ToolCall>(events[10])->id, "mock-code-tool");
  EXPECT_EQ(events[12], fixtures::subagent_events()[0]);
  EXPECT_EQ(events[43], fixtures::todo_events()[0]);
  EXPECT_EQ(events[71], fixtures::code_check());
}

TEST_F(MockTurn, CharsCutsTopLevelDeltasByCharacter) {
  env.set(kChars, "10");
  env.set(kSubagent, "1");
  env.set(kThinking, "1");
  const auto events = play("hi");
  const auto script = builtin_script();
  // 64 characters: six pieces of 10 and one of 4.
  for (std::size_t i = 0; i < 7; ++i) {
    ASSERT_NE(as<AgentEvent::TextDelta>(events[i]), nullptr);
    EXPECT_EQ(text_of(events[i]).size(), i < 6 ? 10u : 4u);
  }
  std::string joined;
  std::vector<std::string> reasoning;
  std::size_t subagent_texts = 0;
  for (const auto& e : events) {
    if (as<AgentEvent::TextDelta>(e) || as<AgentEvent::ReasoningDelta>(e)) {
      const std::string piece = text_of(e);
      ASSERT_FALSE(piece.empty());
      std::size_t n = 0;
      for (unsigned char c : piece) n += (c & 0xC0) != 0x80;
      EXPECT_LE(n, 10u);
      if (as<AgentEvent::ReasoningDelta>(e)) reasoning.push_back(piece);
      if (as<AgentEvent::TextDelta>(e)) joined += piece;
    }
    if (auto* s = as<AgentEvent::Subagent>(e); s && as<AgentEvent::TextDelta>(*s->event)) ++subagent_texts;
  }
  // "—" is one character, so the second text ends where its bytes do.
  EXPECT_TRUE(joined.starts_with(text_of(script[0]) + text_of(script[1])));
  EXPECT_EQ(reasoning.size(), (std::size_t{601} - 2 * 3 + 9) / 10);
  // Inner sub-agent texts stay whole: the same 13 as without cutting.
  EXPECT_EQ(subagent_texts, 13u);
}

TEST_F(MockTurn, PacingRules) {
  struct Case {
    const char* delay;
    const char* subagent_delay;
    bool subagent_check;
    std::vector<std::optional<std::int64_t>> first_waits_ms;
  };
  const Case cases[] = {
      {nullptr, nullptr, false, {std::nullopt, std::nullopt}},
      {"+5", nullptr, false, {5, 5, 5}},
      {"-5", nullptr, false, {std::nullopt}},
      {"100", nullptr, false, {100, 100, 100, 100, 100, 100, 100, 100}},
      {nullptr, "500", true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 500}},
      // The largest number is lowered so that no deadline overflows the clock.
      {"18446744073709551615", nullptr, false, {1'000'000'000'000}},
  };
  for (const auto& c : cases) {
    FakeEnv e;
    if (c.delay) e.set(kDelayMs, c.delay);
    if (c.subagent_delay) e.set(kSubagentDelayMs, c.subagent_delay);
    if (c.subagent_check) e.set(kSubagent, "1");
    const std::uint64_t d = switch_number(e.lookup(), kDelayMs).value_or(0);
    auto steps = default_turn(builtin_script(), read_default_switches(e.lookup(), d));
    for (std::size_t i = 0; i < c.first_waits_ms.size(); ++i) {
      auto step = steps->next();
      ASSERT_TRUE(step);
      std::optional<std::int64_t> wait;
      if (step->wait) wait = step->wait->count();
      EXPECT_EQ(wait, c.first_waits_ms[i]) << (c.delay ? c.delay : "-") << " step " << i;
    }
  }
}

TEST_F(MockTurn, DelayWaitsBeforeEveryEvent) {
  env.set(kDelayMs, "100");
  Turn t = start(request("hi"));
  const auto waits = paced(t, 8);
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(8, 100ms));
  ASSERT_TRUE(t.wait_end());
  EXPECT_EQ(t.events(), builtin_script());
}

TEST_F(MockTurn, LongThreadSteps) {
  auto events = play("/longthread 1");
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(text_of(events[0]), "Step 1 of 1. I read src/invoices.ts and noted what step 1 needs from it.");
  auto* call = as<AgentEvent::ToolCall>(events[1]);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->id, "toolu_long_0001");
  EXPECT_EQ(std::get<proto::ToolCall::ReadFile>(call->call.kind).path, fixtures::kLongThreadPath);
  auto* result = as<AgentEvent::ToolResult>(events[2]);
  EXPECT_EQ(result->id, "toolu_long_0001");
  EXPECT_EQ(result->output, "export function invoiceTotal() {}\n");
  EXPECT_EQ(text_of(events[3]), "All steps done. LONGTHREAD-END");
  EXPECT_EQ(done_status(events[4]), DoneStatus::kCompleted);

  events = play("/longthread 10");
  for (std::size_t step = 1; step <= 10; ++step) {
    const std::string text = text_of(events[3 * (step - 1)]);
    EXPECT_EQ(text.find("```ts\nfunction summarize(") != std::string::npos, step % 5 == 0) << step;
    EXPECT_EQ(text.ends_with("```"), step % 5 == 0);
  }
  EXPECT_EQ(fixtures::long_thread_tool_id(12345), "toolu_long_12345");
}

TEST_F(MockTurn, PromptCommandsChooseTheirScript) {
  struct Case {
    const char* prompt;
    std::size_t events;  // 0: only the first event is checked
    std::string first;
  };
  const std::string builtin = text_of(builtin_script()[0]);
  const std::string step1 = "Step 1 of ";
  const Case cases[] = {
      {"/longthread", 3002, step1 + "1000."},
      {"/longthread 0", 5, step1 + "1."},
      {"/longthread 3 more words", 3002, step1 + "1000."},
      {"\t/longthread\u00a07  ", 23, step1 + "7."},
      {"/longthread 99999", 60002, step1 + "20000."},
      {"/longthreads 2", 8, builtin},
      {"/streamer 1", 8, builtin},
      {"/fanout7", 8, builtin},
      {"/error", 8, builtin},
      {"/error    ", 8, builtin},
      {"/error\tdisk full", 8, builtin},
      {"hello /longthread 1", 8, builtin},
  };
  for (const auto& c : cases) {
    const auto events = play(c.prompt);
    SCOPED_TRACE(c.prompt);
    ASSERT_EQ(events.size(), c.events);
    EXPECT_TRUE(text_of(events[0]).starts_with(c.first)) << text_of(events[0]);
  }
}

TEST_F(MockTurn, ErrorCommandEndsErroredWithTheTrimmedMessage) {
  for (const bool title : {false, true}) {
    Turn t = start(request("  /error   the disk  is full \u3000 "), {}, SIZE_MAX, title);
    ASSERT_TRUE(t.wait_end());
    const auto events = t.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(as<AgentEvent::Error>(events[0])->message, "the disk  is full");
    EXPECT_EQ(done_status(events[1]), DoneStatus::kErrored);
  }
}

TEST_F(MockTurn, StreamCommandSendsPiecesFiftyMillisecondsApart) {
  env.set(kDelayMs, "1000");  // not used by "/stream"
  Turn t = start(request("   /stream 1   "));
  const auto waits = paced(t, 29);
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(29, 50ms));
  ASSERT_TRUE(t.wait_end());
  const auto events = t.events();
  ASSERT_EQ(events.size(), 30u);
  std::string joined;
  for (std::size_t i = 0; i < 29; ++i) joined += text_of(events[i]);
  EXPECT_EQ(joined, fixtures::stream_text(1));
  EXPECT_EQ(text_of(events[28]).size(), 4u);
  EXPECT_EQ(done_status(events[29]), DoneStatus::kCompleted);
  EXPECT_EQ(clock->armed(), 0u);
}

}  // namespace
}  // namespace quarn::mock
