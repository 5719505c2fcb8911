// Whole turns through the real adapter and the scripted fake `claude`:
// cancellation, stops, a dying child, held completions, background tasks and
// the relaunch of a session Claude Code cannot resume.
// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/stat.h>

#include "adapters/claude/launch.h"
#include "adapters/claude/session.h"
#include "base/testing/captured_log.h"
#include "session_fixture.h"

namespace quarn::claude::testing {
namespace {

TEST_F(SessionTest, CancelEscalatesToTermThenKillWithOneDone) {
  auto r = request(scenario({"ignore_term\n", "read_until \"type\":\"user\"\n", kInit, kText, "sleep 600000\n"}));
  run(r);
  ASSERT_TRUE(wait_events("textDelta"));
  const auto t0 = clock_->now();
  cancel_.cancel();
  ASSERT_TRUE(eventually([&] { return clock_->next_deadline() == t0 + std::chrono::seconds(2); }));
  clock_->advance(std::chrono::seconds(2));
  ASSERT_TRUE(eventually([&] { return read_file(path("signals.log")) == "TERM\n"; }));
  ASSERT_TRUE(eventually([&] { return clock_->next_deadline() == t0 + std::chrono::seconds(5); }));
  EXPECT_FALSE(ended());
  clock_->advance(std::chrono::seconds(3));
  ASSERT_TRUE(eventually([&] { return ended(); }));
  auto ev = events();
  EXPECT_EQ(count_of(ev, "\"type\":\"done\""), 1u);
  EXPECT_EQ(count_of(ev, R"({"type":"done","status":"interrupted")"), 1u);
}

TEST_F(SessionTest, StopAcknowledgedWithoutResultEndsTheTurnAfterThreeSeconds) {
  auto r = request(scenario(
      {"read_until \"type\":\"user\"\n", kInit, kText, "read_until cancel_queued\n",
       R"(out {"type":"control_response","response":{"subtype":"success","request_id":"$ID"}})" "\n", "drain\n"}));
  run(r);
  ASSERT_TRUE(wait_events("textDelta"));
  const auto t0 = clock_->now();
  stop_turn_->notify_one();
  ASSERT_TRUE(eventually([&] { return clock_->next_deadline() == t0 + std::chrono::seconds(3); }));
  EXPECT_EQ(count_of(stdin_lines(), R"("request_id":"mirravel_light_stop_1","request":{"subtype":"interrupt","cancel_queued":true})"), 1u);
  EXPECT_EQ(count_of(events(), "\"type\":\"done\""), 0u);
  clock_->advance(std::chrono::seconds(3));
  ASSERT_TRUE(wait_events(R"({"type":"done","status":"interrupted")"));
  EXPECT_FALSE(ended());  // the session stays for the next message
  ASSERT_TRUE(finish());
  EXPECT_EQ(count_of(events(), "\"type\":\"done\""), 1u);
}

TEST_F(SessionTest, ChildDyingMidTurnGivesAnErroredDoneAndLogsNoSecret) {
  quarn::testing::CapturedLog log("first_word");
  auto r = request(scenario({"read_until \"type\":\"user\"\n",
                             R"(out {"auth":"Bearer abcdefghijklmnop","type":"system","subtype":"note"})" "\n", kInit,
                             "err boom\n", "exit 3\n"}));
  run(r);
  ASSERT_TRUE(eventually([&] { return ended(); }));
  auto ev = events();
  EXPECT_EQ(count_of(ev, "\"type\":\"done\""), 1u);
  EXPECT_EQ(count_of(ev, R"({"type":"done","status":"errored","result":null,"error":"claude exited unexpectedly (exit code 3): boom","sessionId":"s1"})"), 1u);
  auto lines = log.with("claude stdout");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Bearer"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("abcdefgh"), std::string::npos) << lines[0];
}

TEST_F(SessionTest, DoneHeldWhileASteerIsQueuedLeavesWhenItCompletes) {
  auto lifecycle = [](const char* state) {
    return std::string(R"(out {"type":"command_lifecycle","command_uuid":"$UUID","state":")") + state + "\"}\n";
  };
  auto r = request("read_until \"type\":\"user\"\n" + lifecycle("started") + kInit + kText +
                   "read_until priority\n" + lifecycle("queued") + kResult + lifecycle("completed") + "drain\n");
  run(r);
  ASSERT_TRUE(wait_events("textDelta"));
  steer(steer_of("queued one"));
  ASSERT_TRUE(wait_events("\"type\":\"done\""));
  ASSERT_TRUE(finish());
  auto ev = events();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_NE(ev[ev.size() - 2].find("\"type\":\"steered\""), std::string::npos);
  EXPECT_NE(ev.back().find(R"({"type":"done","status":"completed")"), std::string::npos) << ev.back();
  EXPECT_EQ(count_of(ev, "\"type\":\"done\""), 1u);
}

TEST_F(SessionTest, DoneHeldForAnUnechoedSteerLeavesAfterFiveQuietSeconds) {
  auto r = request(scenario({"read_until \"type\":\"user\"\n", kInit, kText, "read_until priority\n", kResult,
                             "drain\n"}));
  run(r);
  ASSERT_TRUE(wait_events("textDelta"));
  steer(steer_of("late"));
  ASSERT_TRUE(eventually([&] { return clock_->armed() > 0 && count_of(stdin_lines(), "priority") == 1; }));
  const auto t0 = clock_->now();
  ASSERT_TRUE(eventually([&] { return clock_->next_deadline() == t0 + std::chrono::seconds(5); }));
  EXPECT_EQ(count_of(events(), "\"type\":\"done\""), 0u);
  clock_->advance(std::chrono::seconds(5));
  ASSERT_TRUE(wait_events("\"type\":\"done\""));
  ASSERT_TRUE(finish());
  auto ev = events();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_NE(ev[ev.size() - 2].find("\"type\":\"steered\""), std::string::npos);
  EXPECT_NE(ev.back().find("\"type\":\"done\""), std::string::npos);
}

TEST_F(SessionTest, BackgroundTaskCountAndAgentsArePublished) {
  auto r = request(scenario(
      {"read_until \"type\":\"user\"\n", kInit,
       R"(out {"type":"system","subtype":"background_tasks_changed","tasks":[{"task_id":"t1","task_type":"local_agent","description":"  Research  "},{"task_id":"t2","task_type":"local_bash"},{"task_id":"t3","task_type":"local_agent"}]})" "\n",
       kResult, "drain\n"}));
  harness::RunContext ctx = context();
  auto running = ctx.background_running;
  start([this, r, ctx]() { return harness_->run(r, ctx); });
  ASSERT_TRUE(wait_events("\"type\":\"done\""));
  ASSERT_TRUE(finish());
  EXPECT_EQ(running->load(), 3u);
  EXPECT_EQ(background_->waiting(),
            (std::vector<proto::WaitingOn>{{"t1", proto::WaitingKind::kAgent, "Research"},
                                           {"t3", proto::WaitingKind::kAgent, "Background agent"}}));
}

TEST_F(SessionTest, BackgroundTaskStopReachesTheChild) {
  auto r = request(scenario({"read_until \"type\":\"user\"\n", kInit, kText, "read_until stop_task\n", kResult,
                             "drain\n"}));
  run(r);
  ASSERT_TRUE(wait_events("textDelta"));
  proto::BackgroundTask task;
  task.id = "b7";
  task.command = "npm test";
  background_->set({task});
  ASSERT_TRUE(background_->request_stop("b7"));
  ASSERT_TRUE(wait_events("\"type\":\"done\""));
  ASSERT_TRUE(finish());
  EXPECT_EQ(count_of(stdin_lines(),
                     R"({"type":"control_request","request_id":"mirravel_light_stop_task_1","request":{"subtype":"stop_task","task_id":"b7"}})"),
            1u);
}

TEST_F(SessionTest, DroppedStreamShutsTheChildDown) {
  auto r = request(scenario({"ignore_term\n", "read_until \"type\":\"user\"\n", kInit, kText, "sleep 600000\n"}));
  drop_on_ = "textDelta";
  run(r);
  ASSERT_TRUE(eventually([&] { return ended(); }));
  // No more input from the engine, yet the child is asked to stop at once.
  ASSERT_TRUE(eventually([&] { return read_file(path("signals.log")) == "TERM\n"; }));
  EXPECT_EQ(count_of(events(), "\"type\":\"done\""), 0u);
}

class ResumeTest : public SessionTest, public ::testing::WithParamInterface<const char*> {};

// Claude Code refuses the resume on standard error as it exits, or with a result frame while it keeps running.
TEST_P(ResumeTest, UnknownResumeRelaunchesOnceAndReplays) {
  auto r = request(std::string(GetParam()) + scenario({"read_until \"type\":\"user\"\n", kInit, kResult, "drain\n"}));
  r.resume = "abc";
  run(r);
  ASSERT_TRUE(pump_until([&] { return count_of(events(), "\"type\":\"done\"") == 1; }));
  ASSERT_TRUE(finish());
  auto ev = events();
  ASSERT_EQ(ev.size() >= 2, true);
  EXPECT_EQ(count_of(ev, std::string(kResumeNotice)), 1u);
  EXPECT_EQ(count_of(ev, "\"type\":\"done\""), 1u);
  auto starts = lines_of(read_file(path("args.log")));
  EXPECT_EQ(count_of(starts, "--start"), 2u);
  EXPECT_EQ(count_of(starts, "--resume=abc"), 1u);
  // Replayed into the fresh child (the refusing one read it first when it answered with a result).
  const bool refused_on_stderr = std::string_view(GetParam()).starts_with("if_resume err");
  EXPECT_EQ(count_of(stdin_lines(), R"("content":"hello")"), refused_on_stderr ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Claude, ResumeTest,
    ::testing::Values("if_resume err No conversation found with session ID: abc\nif_resume exit 1\n",
                      "if_resume read_until \"type\":\"user\"\n"
                      R"(if_resume out {"type":"result","subtype":"error_during_execution","is_error":true,"errors":["No conversation found with session ID: abc"]})" "\n"
                      "if_resume sleep 600000\n"));

TEST_F(SessionTest, EmptyTranscriptStartsFreshWithTheNoticeFirst) {
  std::filesystem::create_directories(path("config") / "projects" / "p");
  std::ofstream(path("config") / "projects" / "p" / "s-empty.jsonl") << R"({"type":"system","subtype":"init"})" "\n";
  auto r = request(scenario({"read_until \"type\":\"user\"\n", kInit, kResult, "drain\n"}));
  r.resume = "s-empty";
  run(r);
  ASSERT_TRUE(wait_events("\"type\":\"done\""));
  ASSERT_TRUE(finish());
  auto ev = events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0], R"({"type":"error","message":")" + std::string(kResumeNotice) + R"("})");
  EXPECT_EQ(count_of(args(), "--resume"), 0u);
}

}  // namespace
}  // namespace quarn::claude::testing
