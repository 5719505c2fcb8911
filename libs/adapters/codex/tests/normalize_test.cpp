#include <gtest/gtest.h>

#include "adapters/codex/normalize.h"
#include "test_util.h"

namespace quarn::codex::normalize {
namespace {

using test::events_json;
using test::J;

constexpr std::int64_t kNow = 1'000'000;

json::Value limits_with(std::int64_t primary_reset, double pct = 100) {
  json::Object p;
  p["usedPercent"] = pct;
  p["resetsAt"] = primary_reset;
  json::Object o;
  o["primary"] = p;
  return o;
}

TEST(CodexErrorText, Sentences) {
  struct Case {
    std::string err;
    std::optional<std::int64_t> reset_in;  // primary window full, resetting this many seconds from now
    std::string want;
  };
  const Case cases[] = {
      {R"({"message":"m","codexErrorInfo":{"usageLimitExceeded":{"httpStatusCode":429}}})", std::nullopt,
       "Codex usage limit reached. m"},
      {R"({"message":"whatever","codexErrorInfo":{"other":{"httpStatusCode":401}}})", std::nullopt,
       std::string(kCredentialsRejected)},
      {R"({"codexErrorInfo":"unauthorized"})", std::nullopt, std::string(kCredentialsRejected)},
      {R"({"message":"slow","codexErrorInfo":{"x":{"httpStatusCode":429}}})", 30,
       "Codex rate limit reached \xe2\x80\x94 it resets in 1m."},
      {R"({"message":"slow","codexErrorInfo":"rateLimitExceeded"})", 0,
       "Codex rate limit reached \xe2\x80\x94 it resets in under a minute."},
      {R"({"message":"slow","codexErrorInfo":"rateLimitExceeded"})", -50,
       "Codex rate limit reached \xe2\x80\x94 it resets in under a minute."},
      {R"({"message":"slow","codexErrorInfo":"rateLimitExceeded"})", 1,
       "Codex rate limit reached \xe2\x80\x94 it resets in 1m."},
      {R"({"message":"slow","codexErrorInfo":"rateLimitExceeded"})", 86340,
       "Codex rate limit reached \xe2\x80\x94 it resets in 23h 59m."},
      {R"({"message":"slow","codexErrorInfo":"rateLimitExceeded"})", 86341,
       "Codex rate limit reached \xe2\x80\x94 it resets in 1d."},
      {R"({"message":"slow","codexErrorInfo":"rateLimitExceeded"})", 3600 * 26,
       "Codex rate limit reached \xe2\x80\x94 it resets in 1d 2h."},
      {R"({"message":"slow","codexErrorInfo":"rateLimitExceeded"})", 3541,
       "Codex rate limit reached \xe2\x80\x94 it resets in 1h."},
      {R"({"message":"m","additionalDetails":"   "})", std::nullopt, "m"},
      {R"({"message":"m","additionalDetails":" d "})", std::nullopt, "d"},
      {R"({"codexErrorInfo":"RateLimitExceeded","message":"m"})", std::nullopt, "m"},
      {R"("plain")", std::nullopt, R"("plain")"},
      {R"({"x":1})", std::nullopt, R"({"x":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    RateLimits limits;
    if (c.reset_in) limits = limits_with(kNow + *c.reset_in);
    EXPECT_EQ(error_message(J(c.err), limits, kNow), c.want);
  }
  // Windows below 100% give no reset; with both full the later one counts.
  const auto e = J(R"({"message":"m","codexErrorInfo":"rateLimitExceeded"})");
  EXPECT_EQ(error_message(e, J(R"({"primary":{"usedPercent":99.5,"resetsAt":1000100},"secondary":{"usedPercent":99.5,"resetsAt":1000100}})"), kNow),
            "Codex rate limit reached. m");
  EXPECT_EQ(error_message(e, J(R"({"primary":{"usedPercent":100,"resetsAt":1000030},"secondary":{"usedPercent":100.0,"resetsAt":1007200}})"), kNow),
            "Codex rate limit reached \xe2\x80\x94 it resets in 2h.");
}

TEST(CodexErrorText, NoticesSettlingAndMerging) {
  EXPECT_EQ(error_notice(J(R"({"error":{"message":"boom"},"willRetry":true})"), std::nullopt, kNow),
            (ErrorNotice{"boom", true}));
  EXPECT_EQ(error_notice(J(R"({"message":"top"})"), std::nullopt, kNow), (ErrorNotice{"top", false}));
  EXPECT_EQ(error_notice(J(R"({"willRetry":"yes"})"), std::nullopt, kNow), (ErrorNotice{"Codex error", false}));

  EXPECT_EQ(settle_turn_error(J(R"({"turn":{"status":"failed","error":{"message":"x"}}})"), "p", std::nullopt, kNow),
            (SettledTurn{"x", std::nullopt}));
  EXPECT_EQ(settle_turn_error(J(R"({"turn":{"status":"failed"}})"), "p", std::nullopt, kNow), (SettledTurn{"p", std::nullopt}));
  EXPECT_EQ(settle_turn_error(J(R"({"turn":{"status":"failed","error":null}})"), std::nullopt, std::nullopt, kNow),
            (SettledTurn{"Codex turn failed", std::nullopt}));
  EXPECT_EQ(settle_turn_error(J(R"({"turn":{"status":"completed"}})"), "p", std::nullopt, kNow), (SettledTurn{std::nullopt, "p"}));
  EXPECT_EQ(turn_error_message(J(R"({"turn":{"error":"text"}})"), std::nullopt, kNow), R"("text")");

  RateLimits limits;
  merge_rate_limits(limits, J(R"({"other":1})"));
  EXPECT_FALSE(limits);
  merge_rate_limits(limits, J(R"({"rateLimits":{"primary":{"usedPercent":5}}})"));
  merge_rate_limits(limits, J(R"({"rateLimits":{"primary":null,"secondary":{"usedPercent":7}}})"));
  EXPECT_EQ(test::W(*limits), R"({"primary":{"usedPercent":5},"secondary":{"usedPercent":7}})");
}

TEST(CodexNormalize, Readers) {
  EXPECT_EQ(delta_text(J(R"({"delta":5,"textDelta":"t"})")), std::nullopt);
  EXPECT_EQ(delta_text(J(R"({"delta":"","textDelta":"t"})")), std::nullopt);
  EXPECT_EQ(delta_text(J(R"({"textDelta":"t"})")), "t");
  EXPECT_EQ(item_id(J(R"({"item_id":"i"})")), "i");
  EXPECT_EQ(item_id(J(R"({"itemId":1,"item_id":"i"})")), "");
  EXPECT_EQ(notification_thread_id("thread/started", J(R"({"thread":{"id":"t"},"threadId":"u"})")), "t");
  EXPECT_EQ(notification_thread_id("x", J(R"({"threadId":""})")), "");
  EXPECT_EQ(notification_thread_id("x", J(R"({})")), std::nullopt);
  EXPECT_EQ(route_child_notification("item/reasoning/summaryPartAdded"), 0);
  EXPECT_EQ(route_child_notification("thread/tokenUsage/updated"), 1);
  EXPECT_EQ(route_child_notification("account/rateLimits/updated"), 2);
}

TEST(CodexNormalize, ReasoningSections) {
  ReasoningStream rs;
  auto map = [&](std::string_view method, std::string_view params) { return events_json(rs.map(method, J(params))); };
  const std::string sum = "item/reasoning/summaryTextDelta";
  EXPECT_EQ(map(sum, R"({"itemId":"r","summaryIndex":0,"delta":"a"})"), R"({"type":"reasoningDelta","text":"a"})");
  EXPECT_EQ(map(sum, R"({"itemId":"r","summaryIndex":1,"delta":"b\n"})"),
            "{\"type\":\"reasoningDelta\",\"text\":\"\\n\\n\"}\n{\"type\":\"reasoningDelta\",\"text\":\"b\\n\"}");
  EXPECT_EQ(map(sum, R"({"itemId":"r","summaryIndex":2,"delta":"c"})"),
            "{\"type\":\"reasoningDelta\",\"text\":\"\\n\"}\n{\"type\":\"reasoningDelta\",\"text\":\"c\"}");
  EXPECT_EQ(map(sum, R"({"itemId":"r","summaryIndex":3,"delta":"\n\nd"})"), R"({"type":"reasoningDelta","text":"\n\nd"})");
  EXPECT_EQ(map(sum, R"({"itemId":"r","summaryIndex":4,"delta":""})"), "");
  // A part announcement gives the index to index-less deltas of its item only.
  EXPECT_EQ(map("item/reasoning/summaryPartAdded", R"({"itemId":"r","summaryIndex":3})"), "");
  EXPECT_EQ(map(sum, R"({"itemId":"r","delta":"e"})"), R"({"type":"reasoningDelta","text":"e"})");
  EXPECT_EQ(map("item/reasoning/textDelta", R"({"itemId":"r","delta":"raw"})"),
            "{\"type\":\"reasoningDelta\",\"text\":\"\\n\\n\"}\n{\"type\":\"reasoningDelta\",\"text\":\"raw\"}");
}

TEST(CodexNormalize, UsagePlanReview) {
  EXPECT_EQ(events_json({*usage_event(J(R"({"tokenUsage":{"last":{}}})"))}),
            R"({"type":"usage","inputTokens":0,"outputTokens":0})");
  EXPECT_FALSE(usage_event(J(R"({"tokenUsage":{"modelContextWindow":9}})")));
  EXPECT_EQ(events_json({*context_usage_event(J(R"({"tokenUsage":{"modelContextWindow":9}})"))}),
            R"({"type":"contextUsage","tokens":null,"window":9})");
  EXPECT_FALSE(context_usage_event(J(R"({"tokenUsage":{"modelContextWindow":0}})")));
  EXPECT_EQ(events_json({*context_usage_event(J(R"({"token_usage":{"last":{"input_tokens":3,"outputTokens":4}}})"))}),
            R"({"type":"contextUsage","tokens":7,"window":null})");
  EXPECT_EQ(events_json(plan_update_events(J(
                R"({"plan":[{"step":"a","status":"completed"},{"step":"b","status":"in_progress"},{"step":"c","status":"In Progress"}]})"))),
            R"({"type":"toolCall","id":"acp-plan","call":{"kind":"todo","items":[{"text":"a","done":true},)"
            R"({"text":"b","done":false,"status":"inProgress"},{"text":"c","done":false}]}})"
            "\n"
            R"({"type":"toolResult","id":"acp-plan","isError":false})");
  EXPECT_TRUE(plan_update_events(J(R"({"plan":{}})")).empty());
  EXPECT_FALSE(auto_review_event(J(R"({"targetItemId":"i","review":{"status":"weird"}})")));
  EXPECT_EQ(events_json({*auto_review_event(
                J(R"({"target_item_id":"i","review":{"status":"timed_out","riskLevel":"  ","rationale":"r"}})"))}),
            R"({"type":"toolReviewed","id":"i","review":{"status":"timed-out","reason":"r"}})");
}

TEST(CodexNormalize, ItemEvents) {
  struct Case {
    bool completed;
    std::string item;
    std::string want;
  };
  const Case cases[] = {
      {false, R"({"type":"commandExecution","id":"c","command":"ls"})",
       R"({"type":"toolCall","id":"c","call":{"kind":"exec","command":"ls"}})"},
      {true, R"({"type":"commandExecution","id":"c","exitCode":4294967296,"aggregatedOutput":"out","status":"completed"})",
       R"({"type":"toolResult","id":"c","isError":false,"output":"out"})"},
      {true, R"({"type":"command_execution","id":"c","exit_code":2})", R"({"type":"toolResult","id":"c","isError":true,"exitCode":2})"},
      {true, R"({"type":"mcpToolCall","id":"m","server":"s","tool":"t","status":"failed"})",
       R"({"type":"toolResult","id":"m","isError":true})"},
      {false, R"({"type":"mcpToolCall","id":"m","server":"s","tool":"t","arguments":{"a":1}})",
       R"({"type":"toolCall","id":"m","call":{"kind":"mcp","server":"s","tool":"t","input":{"a":1}}})"},
      {true, R"({"type":"fileChange","id":"f","changes":[{"path":"a"},{"path":"b"}]})",
       "{\"type\":\"toolCall\",\"id\":\"f\",\"call\":{\"kind\":\"applyPatch\"}}\n{\"type\":\"toolResult\",\"id\":\"f\",\"isError\":false}"},
      {false, R"({"type":"fileChange","id":"f","changes":[{"path":"a","kind":"delete"}]})",
       R"({"type":"toolCall","id":"f","call":{"kind":"applyPatch","path":"a"}})"},
      {false, R"({"type":"file_change","id":"f","changes":[{"path":"a","kind":"add"}]})",
       R"({"type":"toolCall","id":"f","call":{"kind":"writeFile","path":"a"}})"},
      {true, R"({"type":"fileChange","id":"f","status":"declined","changes":[{"path":"a","kind":"weird"}]})",
       "{\"type\":\"toolCall\",\"id\":\"f\",\"call\":{\"kind\":\"editFile\",\"path\":\"a\"}}\n{\"type\":\"toolResult\",\"id\":\"f\",\"isError\":true}"},
      {true, R"({"type":"imageGeneration","id":"g","savedPath":"   "})",
       "{\"type\":\"toolCall\",\"id\":\"g\",\"call\":{\"kind\":\"unknown\",\"name\":\"Generate image\"}}\n"
       "{\"type\":\"toolResult\",\"id\":\"g\",\"isError\":true}\n"
       "{\"type\":\"error\",\"message\":\"Image generation completed without a saved file\"}"},
      {true, R"({"type":"imageGeneration","id":"g","savedPath":"/tmp/out/cat.png"})",
       "{\"type\":\"toolCall\",\"id\":\"g\",\"call\":{\"kind\":\"unknown\",\"name\":\"Generate image\"}}\n"
       "{\"type\":\"toolResult\",\"id\":\"g\",\"isError\":false}\n"
       "{\"type\":\"generatedImage\",\"id\":\"g:image\",\"path\":\"/tmp/out/cat.png\",\"name\":\"cat.png\",\"mimeType\":\"\"}"},
      {true, R"({"type":"imageGeneration","id":"g","savedPath":"/","failure":{"type":"usageLimitExceeded"}})",
       "{\"type\":\"toolCall\",\"id\":\"g\",\"call\":{\"kind\":\"unknown\",\"name\":\"Generate image\"}}\n"
       "{\"type\":\"toolResult\",\"id\":\"g\",\"isError\":true}\n"
       "{\"type\":\"error\",\"message\":\"Image generation usage limit exceeded\"}"},
      {false, R"({"type":"subAgentActivity","id":"s","kind":"completed"})", ""},
      {false, R"({"type":"subAgentActivity","id":"s","kind":"started","agentPath":"/root/x/"})",
       R"({"type":"toolCall","id":"s","call":{"kind":"unknown","name":"Agent: x","input":{"type":"subAgentActivity","id":"s","kind":"started","agentPath":"/root/x/"}}})"},
      {false, R"({"type":"collabAgentToolCall","id":"k","tool":"poke"})",
       R"({"type":"toolCall","id":"k","call":{"kind":"unknown","name":"Agent control: poke","input":{"type":"collabAgentToolCall","id":"k","tool":"poke"}}})"},
      {false, R"({"type":"todo_list","id":"t","items":[{"text":"a","done":true},{"text":"b","completed":"x"}]})",
       R"({"type":"toolCall","id":"t","call":{"kind":"todo","items":[{"text":"a","done":true},{"text":"b","done":false}]}})"},
      {false, R"({"type":"error","message":"bad"})", R"({"type":"error","message":"bad"})"},
      {true, R"({"type":"agentMessage","id":"a","text":"x"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(events_json(item_events(c.completed, J(c.item))), c.want);
  }
}

}  // namespace
}  // namespace quarn::codex::normalize
