#include <gtest/gtest.h>

#include "adapters/codex/config.h"
#include "adapters/codex/turn_input.h"
#include "base/testing/captured_log.h"
#include "proto/invocation.h"
#include "test_util.h"

namespace quarn::codex {
namespace {

using test::J;
using test::W;

std::string skill_link(std::string name, std::string path) {
  return proto::Invocation{proto::Invocation::Skill{std::move(name), std::move(path), std::nullopt}}.link();
}

TEST(CodexTurnInput, InputArrayHasTextThenDistinctFileSkills) {
  const std::string pdf = skill_link("pdf", "/s/pdf.md");
  const std::string native = skill_link("pi", "harness-skill:pi:x");
  const std::string cmd = proto::Invocation{proto::Invocation::Command{"deploy"}}.link();
  const auto input = prompt_input("use " + pdf + " and " + pdf + " " + native + " then " + cmd);
  ASSERT_EQ(input.size(), 2u);
  EXPECT_EQ(W(input[1]), R"({"type":"skill","name":"pdf","path":"/s/pdf.md"})");
  const std::string text(input[0].at("text").as_string());
  EXPECT_EQ(text, "use [$pdf](/s/pdf.md) and [$pdf](/s/pdf.md) pi then /deploy");
  EXPECT_EQ(W(prompt_input("")), R"([{"type":"text","text":""}])");
}

TEST(CodexTurnInput, CommandTable) {
  const std::string pdf = skill_link("pdf", "/s/pdf.md");
  struct Case {
    std::string prompt;
    std::string want;  // "none", "error:<message>" or "<method> <params>"
  };
  const Case cases[] = {
      {"/compact", R"(thread/compact/start {"threadId":"t1"})"},
      {"/compact  \n \n", R"(thread/compact/start {"threadId":"t1"})"},
      {"/compact x", "error:/compact takes no arguments; send other text separately"},
      {"/compact x " + pdf, std::string("error:") + std::string(kCommandWithSkills)},
      {"/review", R"(review/start {"threadId":"t1","delivery":"inline","target":{"type":"uncommittedChanges"}})"},
      {"/review  look here\nand there  ",
       R"(review/start {"threadId":"t1","delivery":"inline","target":{"type":"custom","instructions":"look here\nand there"}})"},
      {"/status",
       "error:/status is not mapped in Mirravel's Codex integration. Available commands: /compact and /review."},
      {"\n\n   /permissions", "error:/permissions is not mapped in Mirravel's Codex integration. Available commands: "
                              "/compact and /review."},
      {"    /status", "none"},
      {"\t/status", "none"},
      {"/", "none"},
      {"/ review", "none"},
      {"/Review", "none"},
      {"/reviewer", "none"},
      {"/statusx", "none"},
      {"/my-prompt arg", "none"},
      {"hello", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    auto r = command_request(c.prompt, "t1");
    std::string got;
    if (!r) {
      EXPECT_EQ(r.error().kind(), harness::HarnessError::Kind::Protocol);
      got = "error:" + r.error().text();
    } else if (!*r) {
      got = "none";
    } else {
      got = (*r)->method + " " + W((*r)->params);
    }
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(std::string_view(kCommandWithSkills).size(), 78u);
}

proto::RunRequest request(proto::AccessMode access) {
  proto::RunRequest r;
  r.cwd = "/w";
  r.access = access;
  return r;
}

TEST(CodexConfig, ThreadParamsByAccess) {
  using A = proto::AccessMode;
  EXPECT_EQ(W(thread_params(request(A::kSupervised), false)),
            R"({"cwd":"/w","approvalPolicy":"untrusted","sandbox":"read-only","approvalsReviewer":"user"})");
  EXPECT_EQ(W(thread_params(request(A::kAutoAcceptEdits), false)),
            R"({"cwd":"/w","approvalPolicy":"untrusted","sandbox":"workspace-write","approvalsReviewer":"user"})");
  EXPECT_EQ(W(thread_params(request(A::kAuto), false)),
            R"({"cwd":"/w","approvalPolicy":"on-request","sandbox":"workspace-write","approvalsReviewer":"auto_review"})");
  auto approve = request(A::kSupervised);
  approve.auto_approve = true;
  approve.model = "gpt-5.5";
  approve.model_options["serviceTier"] = "";
  EXPECT_EQ(W(thread_params(approve, false)),
            R"({"cwd":"/w","approvalPolicy":"never","sandbox":"danger-full-access","model":"gpt-5.5","serviceTier":""})");
  approve.model_options["serviceTier"] = "default";
  EXPECT_FALSE(thread_params(approve, false).contains("serviceTier"));
}

TEST(CodexConfig, ThreadParamsMcpAndTitle) {
  auto r = request(proto::AccessMode::kFullAccess);
  proto::McpServer mcp{"m", "run", {}, {{"MIRRAVEL_LIGHT_SIDE_CHATS_ONLY", "1"}}, std::nullopt};
  r.mcp = mcp;
  r.extra_mcp = {proto::McpServer{"a", "ca", {"x"}, {}, std::nullopt}, proto::McpServer{"b", "cb", {}, {}, std::nullopt}};
  const auto p = thread_params(r, false);
  EXPECT_EQ(W(p.at("config")),
            R"({"mcp_servers.m.command":"run","mcp_servers.m.args":[],"mcp_servers.m.env":{"MIRRAVEL_LIGHT_SIDE_CHATS_ONLY":"1"},)"
            R"("mcp_servers.m.default_tools_approval_mode":"approve","mcp_servers.m.tool_timeout_sec":3720,)"
            R"("mcp_servers.m.startup_timeout_sec":30,"features.multi_agent":false,"features.multi_agent_v2":false,)"
            R"("agents.enabled":false,"mcp_servers.a.command":"ca","mcp_servers.a.args":["x"],"mcp_servers.a.env":{},)"
            R"("mcp_servers.b.command":"cb","mcp_servers.b.args":[],"mcp_servers.b.env":{}})");
  r.mcp->env["MIRRAVEL_LIGHT_SIDE_CHATS_ONLY"] = "true";
  EXPECT_FALSE(thread_params(r, false).at("config").as_object().contains("agents.enabled"));

  const auto t = thread_params(r, true);
  std::vector<std::string> keys;
  for (const auto& kv : t) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"baseInstructions", "developerInstructions", "ephemeral", "config", "cwd",
                                            "approvalPolicy", "sandbox"}));
  EXPECT_EQ(t.at("config").as_object().size(), 13u);
  EXPECT_EQ(W(t.at("approvalPolicy")), R"("never")");
  EXPECT_EQ(std::string_view(kTitlePrompt).size(), 265u);
}

TEST(CodexConfig, McpOverridesOfHttpServerAndPolicies) {
  proto::McpServer http{"h", "ignored", {"ignored"}, {{"K", "V"}}, proto::McpHttp{"https://x", {{"B", "2"}, {"A", "1"}}}};
  std::string keys;
  for (const auto& [k, v] : codex_mcp_overrides(http)) keys += k + "=" + W(v) + ";";
  EXPECT_EQ(keys,
            R"(mcp_servers.h.url="https://x";mcp_servers.h.http_headers={"A":"1","B":"2"};)"
            R"(mcp_servers.h.default_tools_approval_mode="approve";mcp_servers.h.tool_timeout_sec=3720;)"
            R"(mcp_servers.h.startup_timeout_sec=30;)");
  EXPECT_EQ(W(sandbox_policy_value(proto::SandboxLevel::kReadOnly)), R"({"type":"readOnly"})");
  EXPECT_EQ(W(sandbox_policy_value(proto::SandboxLevel::kWorkspaceWrite)), R"({"type":"workspaceWrite","networkAccess":true})");
  EXPECT_EQ(W(sandbox_policy_value(proto::SandboxLevel::kDangerFullAccess)), R"({"type":"dangerFullAccess"})");
  EXPECT_EQ(W(collaboration_mode(true, "gpt-5.5", std::nullopt)),
            R"({"mode":"plan","settings":{"model":"gpt-5.5","reasoning_effort":null,"developer_instructions":null}})");
}

TEST(CodexConfig, EffortTierAndSandbox) {
  using L = proto::ReasoningLevel;
  const std::pair<L, std::string_view> efforts[] = {
      {L::kMinimal, "low"}, {L::kLow, "low"},   {L::kMedium, "medium"},  {L::kHigh, "high"},       {L::kXhigh, "xhigh"},
      {L::kMax, "max"},     {L::kUltra, "ultra"}, {L::kUltracode, "xhigh"}, {L::kUltrathink, "xhigh"}};
  for (const auto& [level, want] : efforts) EXPECT_EQ(effort_text(level), want);
  auto r = request(proto::AccessMode::kAutoAcceptEdits);
  r.sandbox = proto::SandboxLevel::kDangerFullAccess;
  EXPECT_EQ(run_sandbox(r, false), proto::SandboxLevel::kWorkspaceWrite);
  EXPECT_EQ(run_sandbox(r, true), proto::SandboxLevel::kReadOnly);
  r.auto_approve = true;
  EXPECT_EQ(run_sandbox(r, false), proto::SandboxLevel::kDangerFullAccess);
  r.model_options["serviceTier"] = 3;
  EXPECT_EQ(service_tier(r), std::nullopt);
  r.model_options["serviceTier"] = "flex";
  EXPECT_EQ(service_tier(r), "flex");
}

TEST(CodexConfig, TurnParamsAndPlanLatch) {
  auto r = request(proto::AccessMode::kSupervised);
  r.reasoning = proto::ReasoningLevel::kMinimal;
  bool latch = false;
  TurnSettings turn{.thread_id = "t", .title = false, .text = "hi", .thread_model = "gpt-5.5", .thread_effort = {}};
  EXPECT_EQ(W(turn_start_params(turn, r, latch)),
            R"({"threadId":"t","input":[{"type":"text","text":"hi"}],"approvalPolicy":"untrusted",)"
            R"("sandboxPolicy":{"type":"readOnly"},"approvalsReviewer":"user","summary":"auto","effort":"low"})");
  EXPECT_FALSE(latch);
  r.plan = true;
  EXPECT_EQ(W(turn_start_params(turn, r, latch).at("collaborationMode")),
            R"({"mode":"plan","settings":{"model":"gpt-5.5","reasoning_effort":"low","developer_instructions":null}})");
  r.plan = false;
  r.reasoning.reset();
  turn.thread_effort = "high";
  EXPECT_EQ(W(turn_start_params(turn, r, latch).at("collaborationMode")),
            R"({"mode":"default","settings":{"model":"gpt-5.5","reasoning_effort":"high","developer_instructions":null}})");

  testing::CapturedLog log("quarn_harness::codex");
  turn.thread_model = "";
  EXPECT_FALSE(turn_start_params(turn, r, latch).contains("collaborationMode"));
  EXPECT_TRUE(latch);
  EXPECT_EQ(log.with("no model to name the collaboration mode with; leaving it unchanged").size(), 1u);

  auto title = request(proto::AccessMode::kFullAccess);
  title.auto_approve = true;
  bool l2 = false;
  const auto tp = turn_start_params({.thread_id = "t", .title = true, .text = "x", .thread_model = "", .thread_effort = {}}, title, l2);
  EXPECT_EQ(W(tp.at("approvalPolicy")), R"("never")");
  EXPECT_EQ(W(tp.at("sandboxPolicy")), R"({"type":"readOnly"})");
  EXPECT_FALSE(tp.contains("approvalsReviewer"));
}

}  // namespace
}  // namespace quarn::codex
