// Self-scheduled wake-ups and recurring jobs.
#include <gtest/gtest.h>

#include "engine/sessions/self_scheduled.h"

namespace quarn::engine::sessions {
namespace {

using namespace std::chrono_literals;
using proto::AgentEvent;
using Instant = SelfScheduled::Instant;

AgentEvent call(std::string id, std::string name, std::optional<json::Value> input = std::nullopt) {
  return AgentEvent{AgentEvent::ToolCall{std::move(id), proto::ToolCall{proto::ToolCall::Unknown{std::move(name),
                                                                                                  std::move(input)}}}};
}
AgentEvent result(std::string id, bool is_error = false, std::optional<std::string> output = std::nullopt) {
  AgentEvent::ToolResult r;
  r.id = std::move(id);
  r.is_error = is_error;
  r.output = std::move(output);
  return AgentEvent{std::move(r)};
}
json::Value object(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o[k] = v;
  return o;
}

const Instant t0{std::chrono::hours(1)};

TEST(SelfScheduled, WakeupDelaysAreClampedAndOutliveTheirDeadlineByAMinute) {
  const struct {
    json::Value delay;
    std::chrono::duration<double> want;
  } cases[] = {{30, 60s}, {7200, 3600s}, {90.5, 90.5s}, {-4, 60s}, {std::uint64_t{120}, 120s}};
  for (const auto& c : cases) {
    SelfScheduled s;
    s.observe(call("w", "ScheduleWakeup", object({{"delaySeconds", c.delay}})), t0);
    const auto deadline = t0 + std::chrono::duration_cast<Instant::duration>(c.want);
    EXPECT_EQ(s.pending(deadline + 60s - 1ns), kWakeupPending) << json::Value(c.delay);
    EXPECT_EQ(s.pending(deadline + 60s), std::nullopt) << json::Value(c.delay);
  }
  // "delaySeconds" 30: the wake-up is reported for 120 s.
  SelfScheduled s;
  s.observe(call("w", "ScheduleWakeup", object({{"delaySeconds", 30}})), t0);
  EXPECT_EQ(s.pending(t0 + 119s), kWakeupPending);
  EXPECT_EQ(s.pending(t0 + 120s), std::nullopt);
}

TEST(SelfScheduled, OpenStopAndFailedWakeups) {
  SelfScheduled s;
  s.observe(call("w1", "ScheduleWakeup", json::Object{}), t0);
  EXPECT_EQ(s.pending(t0 + 1000h), kWakeupPending) << "no usable delay: open-ended";
  s.observe(call("w2", "ScheduleWakeup", object({{"stop", true}, {"delaySeconds", 100}})), t0);
  EXPECT_EQ(s.pending(t0), std::nullopt);
  s.observe(call("w3", "ScheduleWakeup", object({{"stop", false}, {"delaySeconds", 100}})), t0);
  EXPECT_EQ(s.pending(t0 + 159s), kWakeupPending);
  EXPECT_EQ(s.pending(t0 + 160s), std::nullopt);
  s.observe(call("w4", "ScheduleWakeup", object({{"delaySeconds", "soon"}})), t0);
  EXPECT_EQ(s.pending(t0 + 1000h), kWakeupPending);

  // A failed call restores what was in force before it, also when reported twice.
  SelfScheduled f;
  f.observe(call("a", "ScheduleWakeup", object({{"delaySeconds", 100}})), t0);
  f.observe(result("a"), t0);
  f.observe(call("b", "ScheduleWakeup"), t0);
  f.observe(call("b", "ScheduleWakeup"), t0);
  f.observe(result("b", true), t0);
  EXPECT_EQ(f.pending(t0 + 159s), kWakeupPending);
  EXPECT_EQ(f.pending(t0 + 160s), std::nullopt);
}

TEST(SelfScheduled, CronsAreCountedAndDeletedByWholeToken) {
  SelfScheduled s;
  s.observe(call("c1", "CronCreate"), t0);
  s.observe(call("c2", "CronCreate"), t0);
  s.observe(call("c3", "CronCreate"), t0);
  s.observe(result("c1", false, "Created job j-12"), t0);
  s.observe(result("c2", false, "Created job j-1"), t0);
  s.observe(result("c3", true, "Created job j-7"), t0);
  EXPECT_EQ(s.created_crons(), (std::vector<std::string>{"Created job j-12", "Created job j-1"}));
  EXPECT_EQ(s.pending(t0), kCronPending);

  s.observe(call("d1", "CronDelete", object({{"id", "j-1"}})), t0);
  s.observe(result("d1"), t0);
  EXPECT_EQ(s.created_crons(), (std::vector<std::string>{"Created job j-12"}));

  // An id no output names removes the oldest; deleting it again removes nothing.
  s.observe(call("c4", "CronCreate"), t0);
  s.observe(result("c4"), t0);
  s.observe(call("d2", "CronDelete", object({{"id", "zzz"}})), t0);
  s.observe(result("d2"), t0);
  EXPECT_EQ(s.created_crons(), (std::vector<std::string>{""}));
  s.observe(call("d3", "CronDelete", object({{"id", "zzz"}})), t0);
  s.observe(result("d3"), t0);
  s.observe(call("d4", "CronDelete", object({{"id", 5}})), t0);
  s.observe(result("d4"), t0);
  EXPECT_EQ(s.created_crons().size(), 1u);

  // With a wake-up long expired and one job left, the cron is the reason.
  s.observe(call("w", "ScheduleWakeup", object({{"delaySeconds", 60}})), t0);
  EXPECT_EQ(s.pending(t0 + 10h), kCronPending);

  // Only "unknown" tool calls count.
  SelfScheduled m;
  m.observe(AgentEvent{AgentEvent::ToolCall{"x", proto::ToolCall{proto::ToolCall::Mcp{"srv", "CronCreate", {}}}}}, t0);
  m.observe(result("x", false, "job"), t0);
  EXPECT_EQ(m.pending(t0), std::nullopt);
}

TEST(SelfScheduled, WholeTokensRespectLettersOfEveryScript) {
  EXPECT_EQ(find_whole_token("job j-12 and j-1", "j-1"), 13u);
  EXPECT_EQ(find_whole_token("(j-1)", "j-1"), 1u);
  EXPECT_EQ(find_whole_token("éj-1", "j-1"), std::nullopt);
  EXPECT_EQ(find_whole_token("j-1_x", "j-1"), std::nullopt);
  EXPECT_EQ(find_whole_token("j-1", ""), std::nullopt);
}

}  // namespace
}  // namespace quarn::engine::sessions
