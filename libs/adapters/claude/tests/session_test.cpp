// Whole turns through the real adapter and the scripted fake `claude`:
// launch, prompt, permissions, steering and reconfiguration. Cancellation,
// stops, held completions and relaunch are in session_control_test.cpp.
// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/stat.h>

#include "adapters/claude/launch.h"
#include "adapters/claude/session.h"
#include "base/testing/captured_log.h"
#include "session_fixture.h"

namespace quarn::claude::testing {
namespace {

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
  quarn::testing::CapturedLog log("quarn::claude");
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
