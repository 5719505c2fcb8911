// Whole turns through the real adapter and the scripted fake `claude`:
// launch, prompt, permissions, steering, reconfiguration, cancellation and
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

constexpr const char* kInit =
    R"(out {"type":"system","subtype":"init","model":"m","tools":[],"cwd":"/w","session_id":"s1"})" "\n";
constexpr const char* kText =
    R"(out {"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"hi"}}})" "\n";
constexpr const char* kResult =
    R"(out {"type":"result","subtype":"success","is_error":false,"session_id":"s1","result":"ok"})" "\n";
constexpr const char* kEcho = R"(out {"type":"user","uuid":"$UUID","message":{"role":"user","content":"more"}})" "\n";

harness::SteerMessage steer_of(std::string text, std::optional<proto::RunRequest> request = std::nullopt) {
  harness::SteerMessage m;
  m.text = std::move(text);
  m.request = std::move(request);
  return m;
}

proto::McpServer server(std::string name, std::map<std::string, std::string> env) {
  proto::McpServer s;
  s.name = std::move(name);
  s.command = "/bin/true";
  s.env = std::move(env);
  return s;
}

std::string scenario(std::initializer_list<const char*> parts) {
  std::string s;
  for (const char* p : parts) s += p;
  return s;
}

TEST_F(SessionTest, FirstTurnArgumentsPromptAndOneDone) {
  auto r = request(scenario({"read_until \"type\":\"user\"\n", kInit, kText, kResult, "drain\n"}));
  r.prompt = "think it through";
  r.reasoning = proto::ReasoningLevel::kUltrathink;
  run(r);
  ASSERT_TRUE(wait_events("\"type\":\"done\""));
  ASSERT_TRUE(finish());

  std::vector<std::string> expected = base_args();
  expected.insert(expected.end(), {"--permission-mode", "default"});
  EXPECT_EQ(args(), expected);
  auto in = stdin_lines();
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0], initialize_request_line(kInitializeRequestId));
  EXPECT_NE(in[1].find(R"("content":"Ultrathink:\nthink it through")"), std::string::npos) << in[1];
  EXPECT_EQ(count_of(events(), "\"type\":\"done\""), 1u);
  EXPECT_EQ(count_of(events(), R"({"type":"textDelta","text":"hi"})"), 1u);
}

TEST_F(SessionTest, ModelWindowAndPrivateMcpFile) {
  auto r = request(scenario({"note_mode --mcp-config\n", "read_until \"type\":\"user\"\n", kResult, "drain\n"}));
  r.model = "claude-opus-4-7";
  r.model_options["contextWindow"] = "1m";
  r.mcp = server("mirravel", {{"MIRRAVEL_LIGHT_MCP_TOKEN", "t0k"}});
  // A server with a key of its own travels in the private file too, never in the argument list.
  r.extra_mcp.push_back(server("search", {{"API_KEY", "k3y"}}));
  run(r);
  ASSERT_TRUE(wait_events("\"type\":\"done\""));
  ASSERT_TRUE(finish());
  auto a = args();
  ASSERT_GE(a.size(), 16u);
  EXPECT_EQ(std::vector<std::string>(a.begin() + 12, a.begin() + 14),
            (std::vector<std::string>{"--model", "claude-opus-4-7[1m]"}));
  auto flag = std::ranges::find(a, "--mcp-config");
  ASSERT_NE(flag, a.end());
  EXPECT_TRUE(flag[1].ends_with("/mcp.json")) << flag[1];
  for (const auto& arg : a) EXPECT_EQ(arg.find("k3y"), std::string::npos);
  EXPECT_EQ(read_file(path("notes.log")), "384\n");  // 0600
  EXPECT_FALSE(std::filesystem::exists(flag[1]));  // removed with the session
}

struct PermissionCase {
  const char* name;
  bool title;
  bool answer_yes;
  const char* expected_decision;
};

class PermissionTest : public SessionTest, public ::testing::WithParamInterface<PermissionCase> {};

TEST_P(PermissionTest, BashRequestAnswer) {
  const auto& c = GetParam();
  if (c.answer_yes) {
    ask_ = [](std::vector<proto::UserInputQuestion> qs) {
      auto [tx, rx] = rt::oneshot<harness::Answers>();
      (void)std::move(tx).send(harness::Answers{{qs.at(0).id, {"YES"}}});
      return std::move(rx);
    };
  }
  auto r = request(scenario(
      {"read_until \"type\":\"user\"\n",
       R"(out {"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls -la"}}})" "\n",
       "read_until control_response\n", kResult, "drain\n"}));
  if (c.title) {
    start([this, r, ctx = context()]() { return harness_->run_title(r, ctx); });
  } else {
    run(r);
  }
  ASSERT_TRUE(wait_events("\"type\":\"done\""));
  ASSERT_TRUE(finish());
  auto in = stdin_lines();
  EXPECT_EQ(count_of(in, c.expected_decision), 1u) << ::testing::PrintToString(in);
  if (c.title) {
    EXPECT_EQ(args().back(), "--strict-mcp-config");  // no managed MCP file here
  }
  std::lock_guard lock(mu_);
  if (c.title) {
    EXPECT_TRUE(asked_.empty());
  } else {
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_EQ(asked_[0].at(0).question, "Claude wants to run `ls -la`. Allow it?");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Claude, PermissionTest,
    ::testing::Values(
        PermissionCase{"yes", false, true,
                       R"({"subtype":"success","request_id":"r1","response":{"behavior":"allow","updatedInput":{"command":"ls -la"}}})"},
        PermissionCase{"closed", false, false, R"("behavior":"deny","message":"The user did not allow this.")"},
        PermissionCase{"title", true, false, R"("behavior":"deny","message":"Tools are disabled for title generation")"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, TwoSteersBeforeTheEchoRotateTwice) {
  auto r = request(scenario({"read_until \"type\":\"user\"\n", kInit, kText, "read_until priority\n",
                             "read_until priority\n", kEcho, kResult, "drain\n"}));
  run(r);
  ASSERT_TRUE(wait_events("textDelta"));
  steer(steer_of("one"));
  steer(steer_of("two"));
  ASSERT_TRUE(wait_events("\"type\":\"done\""));
  ASSERT_TRUE(finish());
  auto ev = events();
  EXPECT_EQ(count_of(ev, "\"type\":\"steered\""), 2u);
  EXPECT_EQ(count_of(ev, "\"type\":\"done\""), 1u);
  EXPECT_EQ(count_of(stdin_lines(), R"("priority":"now")"), 2u);
}

TEST_F(SessionTest, ModelChangeAloneAndARefusalReportedOnce) {
  quarn::testing::CapturedLog log("quarn_harness::claude");
  const char* refuse =
      R"(reply {"type":"control_response","response":{"subtype":"error","request_id":"$ID","error":"nope"}})" "\n";
  const char* refuse_now =
      R"(out {"type":"control_response","response":{"subtype":"error","request_id":"$ID","error":"nope"}})" "\n";
  const char* accept = R"(reply {"type":"control_response","response":{"subtype":"success","request_id":"$ID"}})" "\n";
  auto r = request(scenario({"read_until \"type\":\"user\"\n", kResult,
                             // the model change is refused
                             "read_until set_model\n", refuse_now, "read_until priority\n", kEcho, kResult,
                             // the settings change is never answered
                             "read_until priority\n", kEcho, kResult,
                             // then everything is sent again; the same model is refused again
                             refuse, accept, accept, "read_until priority\n", kEcho, kResult, "drain\n"}));
  run(r);
  ASSERT_TRUE(wait_events("\"type\":\"done\""));
  auto next = r;
  next.model = "claude-sonnet-5";
  steer(steer_of("model only", next));
  ASSERT_TRUE(wait_events("\"type\":\"done\"", 2));
  {
    auto in = stdin_lines();
    EXPECT_EQ(count_of(in, R"("request_id":"mirravel_light_model_1","request":{"subtype":"set_model","model":"claude-sonnet-5"})"), 1u);
    EXPECT_EQ(count_of(in, "apply_flag_settings"), 0u);
    EXPECT_EQ(count_of(in, "set_permission_mode"), 0u);
  }
  next.model_options["fastMode"] = "on";
  steer(steer_of("settings", next));
  ASSERT_TRUE(wait_events("\"type\":\"done\"", 3));
  EXPECT_EQ(count_of(stdin_lines(), "mirravel_light_settings_2"), 1u);
  // A control request left unanswered for 30 s makes the next reconfiguration send everything.
  clock_->advance(std::chrono::seconds(31));
  ASSERT_TRUE(eventually([&] { return !log.with("control request unanswered").empty(); }));
  steer(steer_of("again", next));
  ASSERT_TRUE(wait_events("\"type\":\"done\"", 4));
  ASSERT_TRUE(finish());
  auto in = stdin_lines();
  EXPECT_EQ(count_of(in, "mirravel_light_model_3"), 1u);
  EXPECT_EQ(count_of(in, "mirravel_light_settings_3"), 1u);
  EXPECT_EQ(count_of(in, "mirravel_light_mode_1"), 1u);
  EXPECT_EQ(count_of(events(), "Claude could not change its model: nope"), 1u);
}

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

TEST_F(SessionTest, AgentPidIsTheChildsWhileItRunsAndZeroOnceTheSessionEnds) {
  auto r = request(scenario({"note_pid\n", "read_until \"type\":\"user\"\n", kInit, kResult, "drain\n"}));
  run(r);
  ASSERT_TRUE(wait_events("\"type\":\"done\""));
  EXPECT_EQ(lines_of(read_file(path("notes.log"))), std::vector<std::string>{std::to_string(agent_pid_->load())});
  ASSERT_TRUE(finish());
  EXPECT_EQ(agent_pid_->load(), 0u);
}

TEST_F(SessionTest, TheRunLeaseIsHeldFromBeforeTheLaunchUntilTheSessionEnds) {
  auto lease = std::make_shared<rt::RwLock>();
  auto update = lease->try_write();  // an update of the program is under way
  ASSERT_TRUE(update);
  auto r = request(scenario({"read_until \"type\":\"user\"\n", kInit, kResult, "drain\n"}));
  harness::RunContext ctx = context();
  ctx.lock = lease;
  start([this, r, ctx]() { return harness_->run(r, ctx); });
  ASSERT_TRUE(eventually([&] { return lease->waiting() == 1; }));
  EXPECT_FALSE(std::filesystem::exists(path("args.log")));  // nothing started during the update
  update.reset();
  ASSERT_TRUE(wait_events("\"type\":\"done\""));
  EXPECT_FALSE(lease->try_write());  // the next update waits for the session
  ASSERT_TRUE(finish());
  EXPECT_TRUE(lease->try_write());
}

class ResumeTest : public SessionTest, public ::testing::WithParamInterface<const char*> {};

// Claude Code refuses the resume on standard error as it exits, or with a result frame while it keeps running.
TEST_P(ResumeTest, UnknownResumeRelaunchesOnceAndReplays) {
  auto r = request("note_pid\n" + std::string(GetParam()) +
                   scenario({"read_until \"type\":\"user\"\n", kInit, kResult, "drain\n"}));
  r.resume = "abc";
  run(r);
  ASSERT_TRUE(pump_until([&] { return count_of(events(), "\"type\":\"done\"") == 1; }));
  // The fresh child's id replaced the refusing one's.
  const auto pids = lines_of(read_file(path("notes.log")));
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_EQ(std::to_string(agent_pid_->load()), pids[1]);
  ASSERT_TRUE(finish());
  EXPECT_EQ(agent_pid_->load(), 0u);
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

TEST(ClaudeReconfigure, InPlaceOnlyTowardsMorePermissive) {
  ClaudeHarness h;
  proto::RunRequest edits, supervised, automatic;
  edits.access = proto::AccessMode::kAutoAcceptEdits;
  supervised.access = proto::AccessMode::kSupervised;
  automatic.access = proto::AccessMode::kAuto;
  EXPECT_FALSE(h.reconfigures_in_place(edits, supervised));
  EXPECT_TRUE(h.reconfigures_in_place(supervised, automatic));
  auto approve = supervised;
  approve.auto_approve = true;
  EXPECT_FALSE(h.same_runtime(supervised, approve));
}

}  // namespace
}  // namespace quarn::claude::testing
