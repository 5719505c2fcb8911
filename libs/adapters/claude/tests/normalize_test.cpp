#include "adapters/claude/normalize.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json/codec.h"
#include "base/json/parse.h"
#include "proto/agent_event.h"

namespace quarn::claude {
namespace {

using proto::AgentEvent;
using proto::DoneStatus;
using Events = std::vector<AgentEvent>;

Events feed(Normalizer& n, std::string_view line, bool interrupted = false) {
  auto f = parse_frame(line);
  EXPECT_TRUE(f) << line;
  if (!f) return {};
  return n.normalize(std::move(*f), interrupted);
}

std::string js(const AgentEvent& e) { return json::to_string(e); }

const AgentEvent::Done& done_of(const Events& es) { return std::get<AgentEvent::Done>(es.back().event); }

TEST(ClaudeNormalizer, ResultTexts) {
  struct Case {
    std::string line;
    DoneStatus status;
    std::optional<std::string> error;
    std::optional<std::string> result;
  };
  const std::string context_full =
      "The conversation no longer fits the model's context window. Run /compact or start a new chat.";
  const std::string long_text(600, 'a');
  std::string multi = std::string(499, 'a') + "\xC3\xA9" + "zz";
  const Case cases[] = {
      {R"({"type":"result","subtype":"success","is_error":false,"terminal_reason":"prompt_too_long","result":"x"})",
       DoneStatus::kErrored, context_full, std::nullopt},
      {R"({"type":"result","subtype":"success","terminal_reason":"end_turn","result":"hi"})", DoneStatus::kCompleted,
       std::nullopt, "hi"},
      {R"({"type":"result","subtype":"success","is_error":true,"result":"PROMPT IS TOO LONG: 300k"})",
       DoneStatus::kErrored, context_full, std::nullopt},
      {R"({"type":"result","subtype":"success","is_error":true,"api_error_status":529,"result":"  busy  "})",
       DoneStatus::kErrored, "Claude is overloaded right now \u2014 try again shortly. busy", std::nullopt},
      {R"({"type":"result","subtype":"success","is_error":true,"api_error_status":529})", DoneStatus::kErrored,
       "Claude is overloaded right now \u2014 try again shortly.", std::nullopt},
      {R"({"type":"result","subtype":"success","is_error":true,"result":""})", DoneStatus::kErrored,
       "Claude's API request failed.", std::nullopt},
      {R"({"type":"result","subtype":"success","is_error":true,"terminal_reason":"api_error","result":"boom"})",
       DoneStatus::kErrored, "boom", std::nullopt},
      {R"({"type":"result","subtype":"success","is_error":true,"terminal_reason":"model_error","result":"boom"})",
       DoneStatus::kErrored, "Claude stopped: the model returned an error. boom", std::nullopt},
      {R"({"type":"result","subtype":"success","is_error":true,"result":")" + long_text + R"("})",
       DoneStatus::kErrored, std::string(500, 'a') + "\u2026", std::nullopt},
      {R"({"type":"result","subtype":"success","is_error":true,"result":")" + multi + R"("})", DoneStatus::kErrored,
       std::string(499, 'a') + "\u2026", std::nullopt},
      {R"({"type":"result","subtype":"success","is_error":true,"terminal_reason":"aborted_tools","result":"r"})",
       DoneStatus::kInterrupted, std::nullopt, "r"},
      {R"({"type":"result","subtype":"error_during_execution","errors":["x [ede_diagnostic] y"]})",
       DoneStatus::kErrored, std::nullopt, std::nullopt},
      {R"({"type":"result","subtype":"error_during_execution","errors":["bad thing",{"k":1}]})",
       DoneStatus::kErrored, R"(bad thing; {"k":1})", std::nullopt},
      {R"({"type":"result","subtype":"error_during_execution","errors":[]})", DoneStatus::kErrored,
       "The run ended with an error.", std::nullopt},
      {R"({"type":"result","subtype":"error_max_turns"})", DoneStatus::kErrored,
       "The run hit the maximum number of turns.", std::nullopt},
  };
  for (const auto& c : cases) {
    Normalizer n;
    auto es = feed(n, c.line);
    ASSERT_FALSE(es.empty()) << c.line;
    const auto& d = done_of(es);
    EXPECT_EQ(d.status, c.status) << c.line;
    EXPECT_EQ(d.error, c.error) << c.line;
    EXPECT_EQ(d.result, c.result) << c.line;
  }
}

TEST(ClaudeNormalizer, RateLimitSuppressesResultText) {
  Normalizer n;
  auto es = feed(n, R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","rateLimitType":"seven_day_opus"}})");
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(std::get<AgentEvent::Error>(es[0].event).message,
            "Claude weekly (Opus) limit reached \u2014 the turn was blocked. Try again after it resets.");
  auto done = feed(n, R"({"type":"result","subtype":"error_during_execution"})");
  EXPECT_EQ(done_of(done).status, DoneStatus::kErrored);
  EXPECT_FALSE(done_of(done).error);
  // The next turn reports again.
  done = feed(n, R"({"type":"result","subtype":"error_during_execution"})");
  EXPECT_EQ(done_of(done).error, "The run ended with an error.");

  EXPECT_TRUE(feed(n, R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","overageStatus":"allowed"}})")
                  .empty());
  EXPECT_TRUE(feed(n, R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed"}})").empty());
  auto usage = feed(n, R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected"}})");
  EXPECT_EQ(std::get<AgentEvent::Error>(usage[0].event).message,
            "Claude usage limit reached \u2014 the turn was blocked. Try again after it resets.");
}

TEST(ClaudeNormalizer, ApiRetryWarnsOncePerTurn) {
  Normalizer n;
  Events all;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    auto es = feed(n, R"({"type":"system","subtype":"api_retry","attempt":)" + std::to_string(attempt) +
                          R"(,"max_retries":10,"error_status":529})");
    all.insert(all.end(), es.begin(), es.end());
  }
  std::vector<std::string> errors;
  size_t pulses = 0;
  for (const auto& e : all) {
    if (auto* err = std::get_if<AgentEvent::Error>(&e.event)) errors.push_back(err->message);
    if (auto* r = std::get_if<AgentEvent::ReasoningDelta>(&e.event); r && r->text.empty()) ++pulses;
  }
  EXPECT_EQ(pulses, 4u);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "The Claude API is overloaded \u2014 still retrying (attempt 3 of 10).");
  feed(n, R"({"type":"result","subtype":"success"})");
  auto again = feed(n, R"({"type":"system","subtype":"api_retry","attempt":3,"error":{"x":1}})");
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(std::get<AgentEvent::Error>(again[1].event).message,
            "The Claude API could not be reached \u2014 still retrying (attempt 3).");
}

TEST(ClaudeNormalizer, UsageAndContextWindow) {
  Normalizer n;
  auto es = feed(n, R"({"type":"assistant","message":{"model":"m1","usage":{"input_tokens":5,"cache_read_input_tokens":1200},"content":[]}})");
  ASSERT_EQ(es.size(), 2u);
  EXPECT_EQ(js(es[0]), R"({"type":"contextUsage","tokens":1205,"window":null})");
  EXPECT_TRUE(std::holds_alternative<AgentEvent::AssistantMessageCompleted>(es[1].event));
  auto r = feed(n, R"({"type":"result","subtype":"success","usage":{"input_tokens":3,"output_tokens":4},)"
                   R"("modelUsage":{"a":{"contextWindow":1},"b":{"canonicalModel":"m1","contextWindow":200000}}})");
  EXPECT_EQ(js(r[0]), R"({"type":"contextUsage","tokens":null,"window":200000})");
  EXPECT_EQ(js(r[1]), R"({"type":"usage","inputTokens":3,"outputTokens":4})");
  Normalizer fresh;
  auto two = feed(fresh, R"({"type":"result","subtype":"success","modelUsage":{"a":{"contextWindow":1},"b":{"contextWindow":2}}})");
  EXPECT_TRUE(std::holds_alternative<AgentEvent::Usage>(two[0].event));
  auto compact = feed(fresh, R"({"type":"system","subtype":"compact_boundary","compact_metadata":{"post_tokens":900}})");
  EXPECT_EQ(js(compact[0]), R"({"type":"contextUsage","tokens":900,"window":null})");
}

TEST(ClaudeNormalizer, SalvagedResult) {
  Normalizer n;
  feed(n, R"({"type":"system","subtype":"init","session_id":"s1"})");
  auto es = feed(n, R"({"type":"result","is_error":true,"result":"cut)");
  EXPECT_EQ(done_of(es).error, "Claude's result for this turn could not be read.");
  EXPECT_EQ(done_of(es).session_id, "s1");
  es = feed(n, R"({"type":"result","is_error":true,"result":"cut)", true);
  EXPECT_EQ(done_of(es).status, DoneStatus::kInterrupted);
  EXPECT_FALSE(done_of(es).error);
}

TEST(ClaudeNormalizer, ToolCallMapping) {
  struct Case {
    const char* name;
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {"Bash", R"({"command":7})", R"({"kind":"exec","command":""})"},
      {"Edit", R"({"file_path":"/a","old_string":"x"})", R"({"kind":"editFile","path":"/a","old_string":"x"})"},
      {"mcp__s__t", R"({"q":1})", R"({"kind":"mcp","server":"s","tool":"t","input":{"q":1}})"},
      {"mcp__a__b__c", "null", R"({"kind":"mcp","server":"a","tool":"b__c"})"},
      {"mcp__solo", "{}", R"({"kind":"unknown","name":"mcp__solo","input":{}})"},
      {"Task", R"({"description":"look"})", R"({"kind":"unknown","name":"Agent: look","input":{"description":"look"}})"},
      {"Agent", R"({"description":""})", R"({"kind":"unknown","name":"Agent","input":{"description":""}})"},
      {"TodoWrite",
       R"({"todos":[{"content":"a","status":"pending"},{"content":"b","status":"in_progress"},{"content":"c","status":"completed"}]})",
       R"({"kind":"todo","items":[{"text":"a","done":false},{"text":"b","done":false,"status":"inProgress"},{"text":"c","done":true}]})"},
      {"", "null", R"({"kind":"unknown","name":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_string(tool_call(c.name, *json::parse_value(c.input))), c.want) << c.name;
  }
  EXPECT_EQ(json::to_string(skill_call(*json::parse_value(R"({"skill":"review"})"))),
            R"({"kind":"unknown","name":"Agent: /review","input":{"skill":"review"}})");
}

TEST(ClaudeNormalizer, BashResultsAndImages) {
  Normalizer n;
  feed(n, R"({"type":"assistant","message":{"content":[)"
          R"({"type":"tool_use","id":"b1","name":"Bash","input":{"command":"x"}},)"
          R"({"type":"tool_use","id":"b2","name":"Bash","input":{"command":"y","run_in_background":true}},)"
          R"({"type":"tool_use","id":"b3","name":"Bash","input":{"command":"z"}},)"
          R"({"type":"tool_use","id":"r1","name":"Read","input":{"file_path":"C:\\pics\\cat.png\\"}}]}})");
  auto es = feed(n, R"({"type":"user","message":{"content":[)"
                    R"({"type":"tool_result","tool_use_id":"b1","is_error":true,"content":"Exit code 2\nboom"},)"
                    R"({"type":"tool_result","tool_use_id":"b2","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]},)"
                    R"({"type":"tool_result","tool_use_id":"b3","is_error":true,"content":"Exit code x\nboom"}]}})");
  ASSERT_EQ(es.size(), 3u);
  EXPECT_EQ(js(es[0]), R"({"type":"toolResult","id":"b1","isError":true,"output":"boom","exitCode":2})");
  EXPECT_EQ(js(es[1]), R"({"type":"toolResult","id":"b2","isError":false,"output":"a\nb"})");
  EXPECT_EQ(js(es[2]), R"({"type":"toolResult","id":"b3","isError":true,"output":"Exit code x\nboom"})");

  std::string images;
  for (int i = 0; i < 6; ++i) images += R"({"type":"image","source":{"type":"base64","data":"QU\nJD"}},)";
  images += R"({"type":"image","source":{"type":"url","data":"QUJD"}})";
  es = feed(n, R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"r1","content":[)" + images +
                   "]}]}}");
  const auto& r = std::get<AgentEvent::ToolResult>(es[0].event);
  ASSERT_EQ(r.images.size(), 4u);
  EXPECT_EQ(r.images[0].mime_type, "cat.png");
  EXPECT_EQ(r.images[0].data_base64, "QUJD");
  EXPECT_FALSE(r.output);

  es = feed(n, R"({"type":"user","toolUseResult":{"type":"image","file":{"base64":"QUJD"}},)"
               R"("message":{"content":[{"type":"tool_result","tool_use_id":"zz","content":"ok"}]}})");
  ASSERT_EQ(std::get<AgentEvent::ToolResult>(es[0].event).images.size(), 1u);
  EXPECT_EQ(std::get<AgentEvent::ToolResult>(es[0].event).images[0].mime_type, "image.png");
  EXPECT_FALSE(clean_base64("QU*D"));
  EXPECT_FALSE(clean_base64(" \n"));
}

TEST(ClaudeNormalizer, MessagesAndSubagents) {
  Normalizer n;
  std::string first_id = n.assistant_message_id();
  auto init = feed(n, R"({"type":"system","subtype":"init","model":"opus","tools":["Bash"],"cwd":"/w","session_id":"s1"})");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(std::get<AgentEvent::SessionStarted>(init[0].event).assistant_message_id, first_id);
  EXPECT_TRUE(feed(n, R"({"type":"system","subtype":"init","session_id":"s2"})").empty());

  auto es = feed(n, R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Task",)"
                    R"("input":{"description":"d","prompt":"do it"}}]}})");
  ASSERT_EQ(es.size(), 3u);
  EXPECT_EQ(js(es[1]), R"({"type":"subagent","parentToolUseId":"t1","event":{"type":"userMessage","text":"do it"}})");
  EXPECT_EQ(std::get<AgentEvent::AssistantMessageCompleted>(es[2].event).assistant_message_id, first_id);
  EXPECT_NE(n.assistant_message_id(), first_id);

  // A second tool use announced for the same task keeps the first chip.
  feed(n, R"({"type":"system","subtype":"task_started","subagent_type":"x","tool_use_id":"t1","task_id":"k"})");
  feed(n, R"({"type":"system","subtype":"task_started","subagent_type":"x","tool_use_id":"t2","task_id":"k"})");
  es = feed(n, R"({"type":"stream_event","parent_tool_use_id":"t2","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":""}}})");
  EXPECT_EQ(js(es[0]), R"({"type":"subagent","parentToolUseId":"t1","event":{"type":"textDelta","text":""}})");
  EXPECT_TRUE(feed(n, R"({"type":"stream_event","parent_tool_use_id":"t1","event":{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":""}}})").empty());
  es = feed(n, R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"input_json_delta"}}})");
  EXPECT_EQ(js(es[0]), R"({"type":"reasoningDelta","text":""})");

  es = feed(n, R"({"type":"user","parent_tool_use_id":"t1","message":{"content":[)"
               R"({"type":"text","text":"[Image: source: /tmp/a.png]"},{"type":"text","text":"<system-reminder>x"},)"
               R"({"type":"text","text":"[Image: original 10x20, displayed at 5x10. r]"},{"type":"text","text":"real"},)"
               R"({"type":"text","text":"[Image: source: ]"}]}})");
  ASSERT_EQ(es.size(), 2u);
  EXPECT_EQ(js(es[0]), R"({"type":"subagent","parentToolUseId":"t1","event":{"type":"userMessage","text":"real"}})");

  es = feed(n, R"({"type":"system","subtype":"task_notification","task_id":"k","status":"canceled"})");
  EXPECT_EQ(js(es[0]), R"({"type":"subagent","parentToolUseId":"t1","event":{"type":"done","status":"interrupted","result":null,"error":null,"sessionId":null}})");
  EXPECT_TRUE(feed(n, R"({"type":"system","subtype":"task_notification","task_id":"k","status":"weird"})").empty());

  es = feed(n, R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"m1","name":"SendMessage","input":{"to":"nobody","message":"hi"}}]}})");
  EXPECT_EQ(es.size(), 2u);
  es = feed(n, R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"m2","name":"SendMessage","input":{"to":"k","message":"hi"}}]}})");
  EXPECT_EQ(js(es[1]), R"({"type":"subagent","parentToolUseId":"t1","event":{"type":"userMessage","text":"hi"}})");
  EXPECT_EQ(js(feed(n, R"({"type":"system","subtype":"status","status":"compacting"})")[0]),
            R"({"type":"reasoningDelta","text":""})");
}

TEST(ClaudeNormalizer, TypedForkLifecycle) {
  Normalizer n;
  auto es = feed(n, R"({"type":"system","subtype":"task_started","subagent_type":"general","task_id":"k",)"
                    R"("session_id":"s1","description":"/review the code","prompt":"Review it"})");
  ASSERT_EQ(es.size(), 2u);
  EXPECT_EQ(js(es[0]),
            R"({"type":"toolCall","id":"forked-command-review-k","call":{"kind":"unknown","name":"Agent: /review","input":{"skill":"review"}}})");
  ASSERT_TRUE(n.fork_to_follow());
  // The first echo of the prompt is dropped, a second one is kept.
  es = feed(n, R"({"type":"user","parent_tool_use_id":"forked-command-xyz","message":{"content":[{"type":"text","text":"Review it"}]}})");
  EXPECT_TRUE(es.empty());
  es = feed(n, R"({"type":"user","parent_tool_use_id":"forked-command-xyz","message":{"content":[{"type":"text","text":"Review it"}]}})");
  EXPECT_EQ(es.size(), 1u);
  EXPECT_EQ(n.typed_fork()->replay, ReplayState::kUnmatched);
  EXPECT_TRUE(feed(n, R"({"type":"system","subtype":"task_notification","task_id":"k","status":"failed"})").empty());
  es = feed(n, R"({"type":"result","subtype":"success","result":"ok"})");
  ASSERT_EQ(es.size(), 4u);
  EXPECT_EQ(js(es[1]), R"({"type":"subagent","parentToolUseId":"forked-command-review-k","event":{"type":"done","status":"errored","result":null,"error":null,"sessionId":null}})");
  EXPECT_EQ(js(es[2]), R"({"type":"toolResult","id":"forked-command-review-k","isError":true})");
  EXPECT_FALSE(n.typed_fork());
  EXPECT_FALSE(n.task_owners().contains("k"));

  EXPECT_TRUE(feed(n, R"({"type":"system","subtype":"task_started","subagent_type":"g","task_id":"k","description":"/ x"})").empty());
  EXPECT_TRUE(feed(n, R"({"type":"system","subtype":"task_started","subagent_type":"g","task_id":"k","description":"review"})").empty());
}

TEST(ClaudeNormalizer, ForkTranscriptReplay) {
  Normalizer n;
  feed(n, R"({"type":"system","subtype":"task_started","subagent_type":"g","task_id":"k","session_id":"s","description":"/fix"})");
  auto rec = json::parse_value(R"({"type":"assistant","uuid":"u1","message":{"content":[{"type":"text","text":"hi"}]}})");
  auto es = n.fork_record(*rec);
  ASSERT_EQ(es.size(), 1u);
  EXPECT_TRUE(n.typed_fork()->seen.contains("u1"));
  EXPECT_TRUE(feed(n, R"({"type":"assistant","uuid":"u1","parent_tool_use_id":"forked-command-fix-k","message":{"content":[{"type":"text","text":"hi"}]}})").empty());
  EXPECT_EQ(n.typed_fork()->replay, ReplayState::kMatched);
  feed(n, R"({"type":"assistant","parent_tool_use_id":"forked-command-fix-k","message":{"content":[]}})");
  EXPECT_EQ(n.typed_fork()->replay, ReplayState::kMatched);
  EXPECT_TRUE(n.fork_record(*rec).empty());
}

TEST(ClaudeNormalizer, RestoreSpawns) {
  namespace fs = std::filesystem;
  fs::path root = fs::temp_directory_path() / ("quarn-claude-restore-" + std::to_string(::getpid()));
  fs::create_directories(root / "projects" / "p1");
  auto write = [&](const std::string& session, const std::string& body) {
    std::ofstream(root / "projects" / "p1" / (session + ".jsonl")) << body;
  };
  write("sys", R"({"type":"system","subtype":"init"})" "\n");
  write("conv", R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Task","input":{}}]}})"
                "\n"
                R"({"type":"user","toolUseResult":{"agentId":"a1"},"message":{"content":[{"type":"tool_result","tool_use_id":"t1"}]}})"
                "\n");
  EXPECT_EQ(Normalizer::restore_spawns(root, "sys").second, TranscriptKind::kEmpty);
  EXPECT_EQ(Normalizer::restore_spawns(root, "missing").second, TranscriptKind::kUnknown);
  EXPECT_EQ(Normalizer::restore_spawns(root, "../x").second, TranscriptKind::kUnknown);
  auto [restored, kind] = Normalizer::restore_spawns(root, "conv");
  EXPECT_EQ(kind, TranscriptKind::kConversation);
  EXPECT_TRUE(restored.spawns().contains("t1"));
  EXPECT_EQ(restored.task_owners().at("a1"), "t1");
  fs::remove_all(root);
}

}  // namespace
}  // namespace quarn::claude
