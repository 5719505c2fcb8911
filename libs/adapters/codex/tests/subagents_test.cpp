#include <gtest/gtest.h>

#include "adapters/codex/app_server.h"
#include "adapters/codex/subagents.h"
#include "base/testing/captured_log.h"
#include "harness/background.h"
#include "test_util.h"

namespace quarn::codex {
namespace {

using test::events_json;
using test::J;

const std::string kSpawn =
    R"({"type":"collabAgentToolCall","id":"call1","tool":"spawnAgent","status":"completed","receiverThreadIds":["kid"]})";

TEST(CodexSubagents, HeldChildEventsFollowTheSpawnItemWrapped) {
  Subagents subs("main");
  EXPECT_TRUE(subs.notification("kid", "item/agentMessage/delta", J(R"({"itemId":"m","delta":"hi"})")).empty());
  EXPECT_GT(subs.backlog_bytes(), 0u);
  EXPECT_EQ(events_json(subs.parent_item(true, J(kSpawn))),
            R"({"type":"toolCall","id":"call1","call":{"kind":"unknown","name":"Agent","input":)" + kSpawn + "}}\n" +
                R"({"type":"toolResult","id":"call1","isError":false})" + "\n" +
                R"({"type":"subagent","parentToolUseId":"call1","event":{"type":"textDelta","text":"hi"}})");
  EXPECT_EQ(subs.backlog_bytes(), 0u);
  // Bound now: later events go out at once, wrapped.
  EXPECT_EQ(events_json(subs.notification("kid", "item/completed", J(R"({"item":{"type":"agentMessage","id":"m","text":"hi"}})"))),
            R"({"type":"subagent","parentToolUseId":"call1","event":{"type":"textDelta","text":"\n\n"}})");
  // An activity item of the bound child is mapped under the spawn call's id: its Agent call is not repeated.
  EXPECT_EQ(events_json(subs.parent_item(false, J(R"({"type":"subAgentActivity","id":"act","kind":"started","agentThreadId":"kid"})"))),
            "");
  // A second spawn of the same child keeps the first binding.
  auto second = J(kSpawn);
  second.as_object()["id"] = "call2";
  EXPECT_EQ(events_json(subs.parent_item(true, second)), "");
}

TEST(CodexSubagents, SkippedItems) {
  Subagents subs("main");
  auto own = J(kSpawn);
  own.as_object()["receiverThreadIds"] = json::Array{"main"};
  EXPECT_TRUE(subs.parent_item(true, own).empty());
  EXPECT_TRUE(subs.parent_item(false, J(R"({"type":"subAgentActivity","id":"a","kind":"started","agentPath":"/root"})")).empty());
  auto failed = J(kSpawn);
  failed.as_object()["status"] = "failed";
  EXPECT_EQ(spawned_thread(failed), std::nullopt);
  EXPECT_EQ(spawned_thread(J(kSpawn)), "kid");
}

TEST(CodexSubagents, ChildTurnsEndOnceAndReportErrors) {
  Subagents subs("main");
  (void)subs.parent_item(false, J(kSpawn));
  auto n = [&](std::string_view method, std::string_view params) {
    return events_json(subs.notification("kid", method, J(params)));
  };
  const std::string wrap = R"({"type":"subagent","parentToolUseId":"call1","event":)";
  EXPECT_EQ(n("error", R"({"error":{"message":"retrying"},"willRetry":true})"), "");
  EXPECT_EQ(n("error", R"({"error":{"message":"bad"}})"), "");
  EXPECT_EQ(n("turn/completed", R"({"turn":{"id":"t1","status":"failed"}})"),
            wrap + R"({"type":"done","status":"errored","result":null,"error":"bad","sessionId":"kid"}})");
  EXPECT_EQ(n("turn/completed", R"({"turn":{"id":"t1","status":"failed"}})"), "");
  // After the end deltas and errors are ignored until a new turn starts.
  EXPECT_EQ(n("item/agentMessage/delta", R"({"itemId":"x","delta":"late"})"), "");
  EXPECT_EQ(n("turn/started", R"({"turn":{"id":"t1"}})"), "");
  EXPECT_EQ(n("turn/started", R"({"turn":{"id":"t2"}})"),
            wrap + R"({"type":"steered","assistantMessageId":null,"nextAssistantMessageId":null}})");
  EXPECT_EQ(n("error", R"({"message":"warn"})"), "");
  EXPECT_EQ(n("turn/completed", R"({"turn":{"id":"t2","status":"completed"}})"),
            wrap + R"({"type":"error","message":"warn"}})" + "\n" + wrap +
                R"({"type":"done","status":"completed","result":null,"error":null,"sessionId":"kid"}})");
  EXPECT_EQ(n("item/completed", R"({"item":{"type":"userMessage","id":"u","content":[{"text":"a"},{"text":"b"}]}})"),
            wrap + R"({"type":"userMessage","text":"a\n\nb"}})");
  EXPECT_EQ(n("item/completed", R"({"item":{"type":"userMessage","id":"u","text":"again"}})"), "");
  EXPECT_EQ(n("turn/aborted", R"({"turn":{"id":"t3"}})"),
            wrap + R"({"type":"done","status":"interrupted","result":null,"error":null,"sessionId":"kid"}})");
}

TEST(CodexSubagents, BacklogFullDropsWithOneWarning) {
  testing::CapturedLog log("quarn_harness::codex");
  Subagents subs("main");
  const std::string big(1024 * 1024, 'x');
  json::Object params;
  params["itemId"] = "m";
  params["delta"] = big;
  for (int i = 0; i < 6; ++i) (void)subs.notification("kid", "item/agentMessage/delta", params);
  EXPECT_LE(subs.backlog_bytes(), Subagents::kBacklogLimit);
  EXPECT_EQ(log.with("Codex unbound child backlog full; dropping excess events").size(), 1u);
  // A smaller event still fits.
  const auto before = subs.backlog_bytes();
  (void)subs.notification("kid", "item/agentMessage/delta", J(R"({"itemId":"m","delta":"s"})"));
  EXPECT_GT(subs.backlog_bytes(), before);
  const auto out = subs.parent_item(false, J(kSpawn));
  EXPECT_EQ(out.size(), 1u + 4u);  // the Agent call, then three large (a fourth passes 4 MiB) and the small one
}

TEST(CodexSubagents, RestoreRebuildsBindings) {
  Subagents subs("main");
  subs.restore(J(R"({"turns":[{"items":[{"type":"userMessage"},)" + kSpawn + "]}]}"));
  EXPECT_EQ(events_json(subs.notification("kid", "item/agentMessage/delta", J(R"({"itemId":"m","delta":"x"})"))),
            R"({"type":"subagent","parentToolUseId":"call1","event":{"type":"textDelta","text":"x"}})");
  EXPECT_EQ(events_json(subs.parent_item(true, J(kSpawn))), "");  // the call and its result were emitted before
}

TEST(CodexTurnRouter, StaleAndCurrentTurns) {
  TurnRouter r;
  EXPECT_TRUE(r.settles(""));
  r.adopt_started("A");
  EXPECT_FALSE(r.noted());
  EXPECT_FALSE(r.settles("B"));
  r.note_started("B");
  EXPECT_TRUE(r.is_completed("A"));
  EXPECT_FALSE(r.settles("A"));
  EXPECT_TRUE(r.settles("B"));
  r.note_completed("B");
  EXPECT_EQ(r.current(), std::nullopt);
  r.note_started("B");
  EXPECT_EQ(r.current(), std::nullopt);
  for (int i = 0; i < 32; ++i) r.note_completed("t" + std::to_string(i));
  EXPECT_FALSE(r.is_completed("A"));
}

TEST(CodexBackground, PublishesSortedAndExcluded) {
  harness::background::BackgroundWork work;
  OpenCommands terms;
  publish_background(work, terms, std::nullopt, std::nullopt);
  EXPECT_TRUE(work.tasks().empty());
  const auto t = [](std::int64_t s) { return *base::UtcTime::from_unix_seconds(s); };
  terms["b"] = {std::nullopt, "turn1", "make", t(5)};
  terms["a"] = {std::nullopt, std::nullopt, "ls", t(5)};
  terms["c"] = {std::string("9"), "turn2", "top", t(1)};
  terms["d"] = {std::nullopt, "turn3", "sleep", t(0)};
  publish_background(work, terms, std::string("turn3"), std::nullopt);
  std::vector<std::string> ids;
  for (const auto& task : work.tasks()) ids.push_back(task.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
}

}  // namespace
}  // namespace quarn::codex
