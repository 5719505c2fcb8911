#include <gtest/gtest.h>

#include <string>

#include "proto/agent.h"
#include "proto/agent_event.h"
#include "proto/tool_call.h"
#include "record_text.h"

namespace quarn::proto {
namespace {

using test::read_error;
using test::roundtrip;

TEST(RunRequestTest, SmallestRequest) {
  auto req = json::from_str<RunRequest>(R"({"prompt":"p","cwd":"/w","sandbox":"read-only"})");
  ASSERT_TRUE(req);
  EXPECT_FALSE(req->harness);
  EXPECT_EQ(req->access, AccessMode::kFullAccess);
  EXPECT_FALSE(req->plan);
  EXPECT_EQ(json::to_string(*req),
            R"({"prompt":"p","model":null,"reasoning":null,"modelOptions":{},"cwd":"/w","sandbox":"read-only",)"
            R"("autoApprove":false,"resume":null})");
}

TEST(RunRequestTest, FullRequestRoundTrips) {
  const char* full =
      R"({"prompt":"p","harness":"acp.gemini","model":"m","reasoning":"high","modelOptions":{"z":1,"a":[true]},)"
      R"("cwd":"/w","sandbox":"workspace-write","autoApprove":true,"access":"supervised","plan":true,)"
      R"("resume":"s1","attachments":["a.png"],"worktree":{"repoPath":"/r","base":"main"},)"
      R"("mcp":{"name":"m","command":"c","args":[],"env":{"A":"1","B":"2"}},)"
      R"("extraMcp":[{"name":"x","command":"y","args":["-v"],"env":{},"http":{"url":"http://h","headers":{}}}]})";
  EXPECT_EQ(roundtrip<RunRequest>(full), full);
  // Environment maps are written in key order.
  EXPECT_EQ(roundtrip<McpServer>(R"({"name":"m","command":"c","env":{"B":"2","A":"1"}})"),
            R"({"name":"m","command":"c","args":[],"env":{"A":"1","B":"2"}})");
  // Full access is left out and reads back as full access.
  EXPECT_EQ(roundtrip<RunRequest>(R"({"prompt":"p","cwd":"/w","sandbox":"read-only","access":"full-access","model":null})"),
            roundtrip<RunRequest>(R"({"prompt":"p","cwd":"/w","sandbox":"read-only"})"));
}

TEST(RunRequestTest, ReadErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"prompt":"p","cwd":"/w"})", "missing field `sandbox`"},
      {R"({"prompt":"p","sandbox":"read-only"})", "missing field `cwd`"},
      {R"({"prompt":"p","cwd":"/w","sandbox":"read_only"})",
       "unknown variant `read_only`, expected one of `read-only`, `workspace-write`, `danger-full-access`"},
      {R"({"prompt":"p","cwd":"/w","sandbox":"read-only","access":"auto_accept_edits"})",
       "unknown variant `auto_accept_edits`, expected one of `supervised`, `auto-accept-edits`, `auto`, `full-access`"},
      {R"({"prompt":"p","cwd":"/w","sandbox":"read-only","harness":"Codex"})",
       "unknown variant `Codex`, expected one of `claude-code`, `codex`, `cursor`, `devin`, `grok`, `hermes`, `fx`, "
       "`pi`, `opencode`, `antigravity`, `muse`, `mock`, `acp.<registry id>`"},
      {R"({"prompt":7,"cwd":"/w","sandbox":"read-only"})", "invalid type: integer `7`, expected a string"},
      {R"({"prompt":"p","cwd":"/w","sandbox":"read-only","worktree":{"base":"b"}})", "missing field `repoPath`"},
      {R"({"prompt":"p","cwd":"/w","sandbox":"read-only","mcp":{"name":"n"}})", "missing field `command`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<RunRequest>(c.text), c.error) << c.text;
  auto dup = json::from_str<RunRequest>(R"({"prompt":"p","prompt":"q","cwd":"/w","sandbox":"read-only"})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `prompt`");
}

TEST(HarnessJsonTest, SlugsAndRegistryIds) {
  EXPECT_EQ(json::to_string(HarnessId(HarnessId::Kind::ClaudeCode)), R"("claude-code")");
  auto reg = json::from_str<HarnessId>(R"("acp.my-agent")");
  ASSERT_TRUE(reg);
  EXPECT_EQ(json::to_string(*reg), R"("acp.my-agent")");
  auto too_long = json::from_str<HarnessId>("\"acp." + std::string(65, 'a') + "\"");
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().message.starts_with("unknown variant `acp.aaaa"));
  EXPECT_TRUE(json::from_str<HarnessId>("\"acp." + std::string(64, 'a') + "\""));
  EXPECT_EQ(read_error<HarnessId>("7"), "invalid type: integer `7`, expected a string");
}

TEST(RunSettingsJsonTest, Enumerations) {
  EXPECT_EQ(*json::from_str<AccessMode>(R"("auto")"), AccessMode::kAuto);
  EXPECT_EQ(*json::from_str<AccessMode>(R"({"full-access":null})"), AccessMode::kFullAccess);
  EXPECT_EQ(json::to_string(ReasoningLevel::kUltrathink), R"("ultrathink")");
  EXPECT_EQ(json::to_string(SteeringMode::kStepBoundary), R"("step-boundary")");
  EXPECT_LT(ReasoningLevel::kHigh, ReasoningLevel::kXhigh);
}

TEST(McpServerTest, EnvironmentQuestions) {
  McpServer s;
  EXPECT_FALSE(s.side_chats_only());
  s.env["MIRRAVEL_LIGHT_SIDE_CHATS_ONLY"] = "true";
  EXPECT_FALSE(s.side_chats_only());
  s.env["MIRRAVEL_LIGHT_SIDE_CHATS_ONLY"] = "1";
  EXPECT_TRUE(s.side_chats_only());
  s.env["MIRRAVEL_LIGHT_WAITS_ON_BACKGROUND"] = "1";
  s.env["MIRRAVEL_LIGHT_CHAT_ID"] = "";
  EXPECT_FALSE(s.waits_on_background());
  s.env["MIRRAVEL_LIGHT_CHAT_ID"] = "c1";
  EXPECT_TRUE(s.waits_on_background());
  s.env["MIRRAVEL_LIGHT_WAITS_ON_BACKGROUND"] = "01";
  EXPECT_FALSE(s.waits_on_background());
}

TEST(ModelTest, WriteForms) {
  Model m{"m1", "Model One", std::nullopt, std::nullopt, {}, {}, false};
  EXPECT_EQ(json::to_string(m), R"({"id":"m1","label":"Model One","reasoningLevels":[],"options":[]})");
  m.is_default = true;
  m.provider = ModelProvider{"p", "P"};
  m.reasoning_levels = {ReasoningLevel::kLow};
  m.options = {ModelOption{"speed", "Speed", {{"fast", "Fast"}}, "fast"}};
  const char* full = R"({"id":"m1","label":"Model One","provider":{"id":"p","name":"P"},"reasoningLevels":["low"],)"
                     R"("options":[{"id":"speed","label":"Speed","choices":[{"id":"fast","label":"Fast"}],)"
                     R"("defaultChoice":"fast"}],"default":true})";
  EXPECT_EQ(json::to_string(m), full);
  EXPECT_EQ(roundtrip<Model>(full), full);
}

TEST(CommandOutputCapTest, KeepsTheTail) {
  EXPECT_FALSE(command_output_cap(""));
  std::string exact(32768, 'a');
  EXPECT_EQ(command_output_cap(exact)->size(), 32768u);
  EXPECT_EQ(*command_output_cap("b" + exact), exact);
  // The cut falls inside a two-byte character: the tail starts after it.
  std::string multi = "x\xC3\xA9" + std::string(32767, 'a');
  EXPECT_EQ(*command_output_cap(multi), std::string(32767, 'a'));
}

TEST(AgentEventTest, EveryKindRoundTrips) {
  const char* events[] = {
      R"({"type":"sessionStarted","harness":"codex","model":"m","tools":["a"],"cwd":"/w","sessionId":"s","assistantMessageId":"a1"})",
      R"({"type":"textDelta","text":"hi"})",
      R"({"type":"generatedImage","id":"i","path":"/p.png","name":"p.png","mimeType":"image/png"})",
      R"({"type":"visual","id":"v","path":"/v","title":"V"})",
      R"({"type":"reasoningDelta","text":"hm"})",
      R"({"type":"assistantMessageCompleted","assistantMessageId":"a1"})",
      R"({"type":"toolCall","id":"t1","call":{"kind":"editFile","path":"/f","old_string":"a","new_string":"b"}})",
      R"({"type":"toolResult","id":"t1","isError":false,"output":"ok","diff":{"path":"/f","oldText":"a","newText":"b"},"previewPaths":["/f"],"exitCode":-1})",
      R"({"type":"toolReviewed","id":"t1","review":{"status":"timed-out","risk":"low","reason":"r"}})",
      R"({"type":"contextUsage","tokens":10,"window":18446744073709551615})",
      R"({"type":"planUsage","windows":[{"label":"Week","usedFraction":0.1,"resetsAt":"2025-03-01T07:00:00.250Z"}],"planLabel":"ChatGPT Plus"})",
      R"({"type":"usage","inputTokens":1,"outputTokens":2})",
      R"({"type":"availableCommands","commands":[{"name":"review","description":"d","inputHint":"h"}]})",
      R"({"type":"error","message":"boom"})",
      R"({"type":"inputRequested","requestId":"r","questions":[{"id":"q","header":"H","question":"Q?","options":["a"],"multiSelect":true,"prefill":"p","multiline":false}]})",
      R"({"type":"inputResolved","requestId":"r","answers":[{"questionId":"q","labels":["a"]}]})",
      R"({"type":"steered","assistantMessageId":"a1","nextAssistantMessageId":"a2"})",
      R"({"type":"done","status":"errored","result":"r","error":"e","sessionId":"s"})",
      R"({"type":"userMessage","text":"hello"})",
      R"({"type":"subagent","parentToolUseId":"t1","event":{"type":"subagent","parentToolUseId":"t2","event":{"type":"textDelta","text":"x"}}})",
  };
  std::size_t seen = 0;
  for (const char* text : events) {
    EXPECT_EQ(roundtrip<AgentEvent>(text), text);
    auto e = json::from_str<AgentEvent>(text);
    ASSERT_TRUE(e) << text;
    EXPECT_EQ(e->event.index(), seen++);
    EXPECT_EQ(*json::from_value<AgentEvent>(json::to_value(*e)), *e);
  }
  EXPECT_EQ(seen, 20u);
}

TEST(AgentEventTest, EmptyForms) {
  EXPECT_EQ(json::to_string(AgentEvent{AgentEvent::Done{}}),
            R"({"type":"done","status":"completed","result":null,"error":null,"sessionId":null})");
  AgentEvent::ToolResult bare;
  bare.id = "t";
  bare.is_error = true;
  EXPECT_EQ(json::to_string(AgentEvent{bare}), R"({"type":"toolResult","id":"t","isError":true})");
  EXPECT_EQ(json::to_string(AgentEvent{AgentEvent::Steered{}}),
            R"({"type":"steered","assistantMessageId":null,"nextAssistantMessageId":null})");
  EXPECT_EQ(json::to_string(AgentEvent{AgentEvent::ContextUsage{}}), R"({"type":"contextUsage","tokens":null,"window":null})");
  EXPECT_EQ(json::to_string(AgentEvent{AgentEvent::InputResolved{"r", std::nullopt}}), R"({"type":"inputResolved","requestId":"r"})");
  EXPECT_EQ(json::to_string(AgentEvent{AgentEvent::InputResolved{"r", std::vector<UserInputAnswer>{}}}),
            R"({"type":"inputResolved","requestId":"r","answers":[]})");
  AgentEvent::PlanUsage usage{{AgentUsageWindow{"Session", 1.5f, std::nullopt}}, std::nullopt};
  EXPECT_EQ(json::to_string(AgentEvent{usage}),
            R"({"type":"planUsage","windows":[{"label":"Session","usedFraction":1.5,"resetsAt":null}]})");
  usage.windows[0].used_fraction = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(json::to_string(usage.windows[0]), R"({"label":"Session","usedFraction":null,"resetsAt":null})");
  EXPECT_EQ(json::to_string(SlashCommand{"a", "b", std::nullopt}), R"({"name":"a","description":"b"})");
  // The key order is fixed whatever the order of the text read.
  EXPECT_EQ(roundtrip<AgentEvent>(R"({"sessionId":"s","status":"completed","type":"done"})"),
            R"({"type":"done","status":"completed","result":null,"error":null,"sessionId":"s"})");
  // A subagent event copies its inner event.
  AgentEvent inner{AgentEvent::TextDelta{"x"}};
  AgentEvent outer{AgentEvent::Subagent("t", inner)};
  AgentEvent copy = outer;
  EXPECT_EQ(copy, outer);
}

TEST(AgentEventTest, ReadErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"text":"x"})", "missing field `type`"},
      {R"({"type":"nope"})", nullptr},
      {R"({"type":"sessionStarted","model":"m","tools":[],"cwd":"/","sessionId":"s","assistantMessageId":"a"})",
       "missing field `harness`"},
      {R"({"type":"toolResult","isError":false})", "missing field `id`"},
      {R"({"type":"toolResult","id":"t"})", "missing field `isError`"},
      {R"({"type":"inputResolved","requestId":"r","answers":[{"labels":[]}]})", "missing field `questionId`"},
      {R"({"type":"toolCall","id":"t","call":{"kind":"exec"}})", "missing field `command`"},
      {R"({"type":"subagent","parentToolUseId":"t","event":{"type":"bogus"}})", nullptr},
  };
  for (const auto& c : cases) {
    std::string err = read_error<AgentEvent>(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(err.starts_with("unknown variant")) << c.text << ": " << err;
    } else {
      EXPECT_EQ(err, c.error) << c.text;
    }
  }
  EXPECT_EQ(read_error<UserInputAnswer>(R"({"questionId":"q"})"), "missing field `labels`");
}

TEST(ToolCallTest, Forms) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"kind":"exec","command":"ls"})", R"({"kind":"exec","command":"ls"})"},
      {R"({"kind":"todo"})", R"({"kind":"todo","items":[]})"},
      {R"({"kind":"todo","items":[{"text":"a","done":false,"status":"inProgress"},{"done":true,"text":"b"}]})",
       R"({"kind":"todo","items":[{"text":"a","done":false,"status":"inProgress"},{"text":"b","done":true}]})"},
      {R"({"kind":"writeFile","path":"/f","content":null})", R"({"kind":"writeFile","path":"/f"})"},
      {R"({"kind":"mcp","server":"s","tool":"t","input":{"a":1},"extra":2})",
       R"({"kind":"mcp","server":"s","tool":"t","input":{"a":1}})"},
      {R"({"kind":"applyPatch"})", R"({"kind":"applyPatch"})"},
      {R"({"kind":"search","pattern":"x","path":"/"})", R"({"kind":"search","pattern":"x","path":"/"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(roundtrip<ToolCall>(c.in), c.out) << c.in;
  EXPECT_EQ(read_error<ToolCall>(R"({"kind":"shell","command":"x"})"),
            "unknown variant `shell`, expected one of `exec`, `readFile`, `writeFile`, `editFile`, `applyPatch`, "
            "`search`, `glob`, `webFetch`, `webSearch`, `todo`, `mcp`, `unknown`");
  EXPECT_EQ(read_error<ToolCall>(R"({"command":"x"})"), "missing field `kind`");
  EXPECT_EQ(read_error<TodoItem>(R"({"text":"a"})"), "missing field `done`");
  EXPECT_EQ(read_error<UserInputQuestion>(R"({"id":"q","header":"h","question":"q"})"), "missing field `options`");
  EXPECT_EQ(roundtrip<UserInputQuestion>(R"({"id":"q","header":"h","question":"q","options":[]})"),
            R"({"id":"q","header":"h","question":"q","options":[],"multiSelect":false,"multiline":false})");
  EXPECT_EQ(roundtrip<ToolReview>(R"({"status":"timed-out"})"), R"({"status":"timed-out"})");
}

TEST(ToolCallTest, Sanitize) {
  auto call = [](const char* text) { return *json::from_str<ToolCall>(text); };
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"kind":"mcp","server":"s","tool":"Agent","input":{"prompt":"p","subagent_type":"t","model":"  m1  "}})",
       R"({"kind":"mcp","server":"s","tool":"Agent","input":{"model":"m1","subagent_type":"t"}})"},
      {R"({"kind":"unknown","name":"Agent: explore","input":{"modelId":"x"}})",
       R"({"kind":"unknown","name":"Agent: explore","input":{"modelId":"x"}})"},
      {R"({"kind":"unknown","name":"AgentX","input":{"model":"x"}})", R"({"kind":"unknown","name":"AgentX"})"},
      {R"({"kind":"unknown","name":"agent","input":{"model":"x"}})", R"({"kind":"unknown","name":"agent"})"},
      {R"({"kind":"unknown","name":"Agent:x","input":{"model":"x"}})", R"({"kind":"unknown","name":"Agent:x"})"},
      {R"({"kind":"unknown","name":"Agent","input":{"model":3,"modelId":"   "}})", R"({"kind":"unknown","name":"Agent"})"},
      {R"({"kind":"writeFile","path":"/f","content":"c"})", R"({"kind":"writeFile","path":"/f"})"},
      {R"({"kind":"editFile","path":"/f","old_string":"a","new_string":"b"})", R"({"kind":"editFile","path":"/f"})"},
      {R"({"kind":"webFetch","url":"u","prompt":"p"})", R"({"kind":"webFetch","url":"u"})"},
      {R"({"kind":"exec","command":"make all"})", R"({"kind":"exec","command":"make all"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_string(sanitize_tool_call(call(c.in))), c.out) << c.in;
}

TEST(ToolCallTest, DiffStats) {
  auto stats = read_diff_stats(*json::parse_value(R"([{"path":"a","additions":1,"deletions":2}])"));
  ASSERT_TRUE(stats);
  EXPECT_EQ(*stats, (std::vector<ToolDiffStat>{{"a", 1, 2}}));
  EXPECT_FALSE(read_diff_stats(*json::parse_value(R"({"path":"a"})")));
  EXPECT_FALSE(read_diff_stats(*json::parse_value(R"([{"path":"a","additions":-1,"deletions":2}])")));
  EXPECT_EQ(json::to_string(ToolDiffStat{"a", 1, 2}), R"({"path":"a","additions":1,"deletions":2})");
}

TEST(TodoMappingTest, CursorAndCodex) {
  auto values = *json::parse_value(
      R"([{"content":"a","status":"in_progress"},{"content":"b","completed":true,"status":"active"},)"
      R"({"content":"c","status":"Done"},{"content":5,"text":"t"},{"text":"d","status":"completed"},3,null])");
  const auto& arr = values.get_array();
  std::vector<json::Value> entries(arr.begin(), arr.end());
  auto cursor = cursor_todo_items(entries);
  ASSERT_EQ(cursor.size(), 7u);
  EXPECT_EQ(cursor[0], (TodoItem{"a", false, TodoStatus::kInProgress}));
  EXPECT_EQ(cursor[1], (TodoItem{"b", true, std::nullopt}));
  EXPECT_EQ(cursor[2], (TodoItem{"c", false, std::nullopt}));
  EXPECT_EQ(cursor[3], (TodoItem{"", false, std::nullopt}));
  EXPECT_EQ(cursor[4], (TodoItem{"d", true, std::nullopt}));
  EXPECT_EQ(cursor[5], TodoItem{});
  EXPECT_EQ(cursor[6], TodoItem{});

  auto codex_values = *json::parse_value(R"([{"text":"a","completed":"yes","done":true},{"text":"b","done":true},2])");
  const auto& carr = codex_values.get_array();
  std::vector<json::Value> centries(carr.begin(), carr.end());
  auto codex = codex_todo_items(centries);
  ASSERT_EQ(codex.size(), 3u);
  EXPECT_EQ(codex[0], (TodoItem{"a", false, std::nullopt}));
  EXPECT_EQ(codex[1], (TodoItem{"b", true, std::nullopt}));
  EXPECT_EQ(codex[2], TodoItem{});
}

}  // namespace
}  // namespace quarn::proto
