#include <gtest/gtest.h>

#include "adapters/codex/notifications.h"
#include "base/testing/captured_log.h"
#include "test_util.h"

namespace quarn::codex {
namespace {

using test::events_json;
using test::J;

constexpr std::int64_t kNow = 1'000'000;

class CodexNotifications : public ::testing::Test {
 protected:
  NotificationRouter router{"main"};
  std::string on(std::string_view method, std::string_view params) {
    return events_json(router.notification(method, J(params), kNow));
  }
};

TEST_F(CodexNotifications, AgentMessagesStreamedOrWhole) {
  router.idle = false;
  const std::string first_id = router.assistant_message_id;
  EXPECT_EQ(on("item/agentMessage/delta", R"({"threadId":"main","itemId":"m1","delta":"Hel"})"),
            R"({"type":"textDelta","text":"Hel"})");
  EXPECT_EQ(on("item/agentMessage/delta", R"({"itemId":"m1","delta":"lo"})"), R"({"type":"textDelta","text":"lo"})");
  EXPECT_EQ(on("item/started", R"({"item":{"type":"agentMessage","id":"m1"}})"), "");
  EXPECT_EQ(on("item/completed", R"({"item":{"type":"agentMessage","id":"m1","text":"Hello"}})"),
            "{\"type\":\"textDelta\",\"text\":\"\\n\\n\"}\n{\"type\":\"assistantMessageCompleted\",\"assistantMessageId\":\"" +
                first_id + "\"}");
  EXPECT_NE(router.assistant_message_id, first_id);
  const std::string second_id = router.assistant_message_id;
  EXPECT_EQ(on("item/completed", R"({"item":{"type":"agentMessage","id":"m2","text":"Whole"}})"),
            "{\"type\":\"textDelta\",\"text\":\"Whole\"}\n{\"type\":\"textDelta\",\"text\":\"\\n\\n\"}\n"
            "{\"type\":\"assistantMessageCompleted\",\"assistantMessageId\":\"" + second_id + "\"}");
  const std::string third_id = router.assistant_message_id;
  EXPECT_EQ(on("item/completed", R"({"item":{"type":"agentMessage","id":"m3","text":""}})"),
            "{\"type\":\"textDelta\",\"text\":\"\\n\\n\"}\n{\"type\":\"assistantMessageCompleted\",\"assistantMessageId\":\"" +
                third_id + "\"}");
}

TEST_F(CodexNotifications, ErrorNoticesByTurnState) {
  testing::CapturedLog log("quarn_harness::codex");
  EXPECT_EQ(on("error", R"({"error":{"message":"later"},"willRetry":true})"), "");
  EXPECT_EQ(log.with("codex retrying: later").size(), 1u);
  EXPECT_EQ(on("error", R"({"error":{"message":"now"}})"), R"({"type":"error","message":"now"})");
  router.idle = false;
  EXPECT_EQ(on("error", R"({"error":{"message":"held"}})"), "");
  EXPECT_EQ(router.pending_error, "held");
  // Rate limits merged earlier give the limit message its reset time.
  EXPECT_EQ(on("account/rateLimits/updated", R"({"rateLimits":{"primary":{"usedPercent":100,"resetsAt":1000030}}})"), "");
  EXPECT_EQ(on("error", R"({"error":{"message":"x","codexErrorInfo":{"other":{"httpStatusCode":429}}}})"), "");
  EXPECT_EQ(router.pending_error, "Codex rate limit reached \xe2\x80\x94 it resets in 1m.");
}

TEST_F(CodexNotifications, ItemsPlansUsageAndChildren) {
  router.idle = false;
  EXPECT_EQ(on("item/completed", R"({"item":{"type":"plan","text":"  \n "}})"), "");
  EXPECT_EQ(on("item/completed", R"({"item":{"type":"plan","text":"1. do it\n"}})"),
            R"({"type":"textDelta","text":"1. do it\n\n"})");
  EXPECT_EQ(on("item/completed", R"({"item":{"type":"contextCompaction"}})"),
            R"({"type":"textDelta","text":"Context compacted."})");
  EXPECT_EQ(on("item/completed", R"({"item":{"type":"exitedReviewMode","review":"All good"}})"),
            R"({"type":"textDelta","text":"All good"})");
  EXPECT_EQ(on("item/started", R"({"item":{"type":"commandExecution","id":"c","command":"ls"}})"),
            R"({"type":"toolCall","id":"c","call":{"kind":"exec","command":"ls"}})");
  EXPECT_EQ(on("turn/plan/updated", R"({"plan":[{"step":"a","status":"pending"}]})"),
            R"({"type":"toolCall","id":"acp-plan","call":{"kind":"todo","items":[{"text":"a","done":false}]}})"
            "\n"
            R"({"type":"toolResult","id":"acp-plan","isError":false})");
  const std::string usage1 = R"({"tokenUsage":{"last":{"inputTokens":1,"outputTokens":2},"modelContextWindow":100}})";
  const std::string usage2 = R"({"tokenUsage":{"last":{"inputTokens":3,"outputTokens":4},"modelContextWindow":100}})";
  EXPECT_EQ(on("thread/tokenUsage/updated", usage1), R"({"type":"contextUsage","tokens":3,"window":100})");
  EXPECT_EQ(on("thread/tokenUsage/updated", usage2), R"({"type":"contextUsage","tokens":7,"window":100})");
  EXPECT_EQ(events_json({*router.end_turn()}), R"({"type":"usage","inputTokens":3,"outputTokens":4})");
  EXPECT_FALSE(router.end_turn());
  // A child thread's notification goes to the sub-agents, ignored ones go nowhere, the rest is the session's own.
  EXPECT_EQ(on("item/agentMessage/delta", R"({"threadId":"kid","itemId":"k","delta":"x"})"), "");
  EXPECT_GT(router.subagents().backlog_bytes(), 0u);
  EXPECT_EQ(on("turn/plan/updated", R"({"threadId":"kid","plan":[]})"), "");
  EXPECT_EQ(on("item/autoApprovalReview/completed",
               R"({"threadId":"kid","targetItemId":"c","review":{"status":"approved"}})"),
            R"({"type":"toolReviewed","id":"c","review":{"status":"approved"}})");
  EXPECT_EQ(on("some/new/method", "{}"), "");
}

TEST(CodexNotificationHooks, SteeredAndCommandHooksAreCalled) {
  int steered = 0;
  int commands = 0;
  SessionHooks hooks;
  hooks.steered = [&](const json::Value&) {
    ++steered;
    return normalize::Events{};
  };
  hooks.command_item = [&](bool, const json::Value&) {
    ++commands;
    return normalize::Events{};
  };
  NotificationRouter router("main", hooks);
  (void)router.notification("item/completed", J(R"({"item":{"type":"userMessage","clientId":"c1"}})"), kNow);
  (void)router.notification("item/completed", J(R"({"item":{"type":"userMessage"}})"), kNow);
  (void)router.notification("item/completed", J(R"({"item":{"type":"command_execution","id":"c"}})"), kNow);
  EXPECT_EQ(steered, 1);
  EXPECT_EQ(commands, 1);
}

}  // namespace
}  // namespace quarn::codex
