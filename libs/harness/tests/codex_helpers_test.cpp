// The Codex turn loop's small steps.
#include <gtest/gtest.h>

#include <memory>
#include <tuple>

#include "harness/codex/turn_helpers.h"

namespace quarn::harness::codex {
namespace {

TEST(CodexHelpersTest, TurnFailureText) {
  EXPECT_EQ(turn_failure_text(std::nullopt), "Codex turn failed");
  EXPECT_EQ(turn_failure_text(std::string()), "");
  EXPECT_EQ(turn_failure_text("rate limited"), "rate limited");
}

TEST(CodexHelpersTest, PlanTextBlockDropsTrailingWhiteSpaceOnly) {
  EXPECT_EQ(plan_text_block(std::nullopt), std::nullopt);
  EXPECT_EQ(plan_text_block(" \t\n\u3000"), "\n\n");
  EXPECT_EQ(plan_text_block("  1. read\n2. write \n"), "  1. read\n2. write\n\n");
  EXPECT_EQ(plan_text_block("done\u00a0\u2029\r"), "done\n\n");
  EXPECT_EQ(plan_text_block("x\u200b"), "x\u200b\n\n");  // zero width space is not white space
}

TEST(CodexHelpersTest, PendingClientIdPosition) {
  std::deque<std::string> queue;
  EXPECT_EQ(pending_client_id_position("a", queue), (ClientIdPosition{false, 0}));
  // Fill past the front so the storage has moved on.
  for (int i = 0; i < 100; ++i) queue.push_back("old" + std::to_string(i));
  for (int i = 0; i < 100; ++i) queue.pop_front();
  queue.insert(queue.end(), {"c1", "c2", "c3", "c3"});
  EXPECT_EQ(pending_client_id_position(std::nullopt, queue), (ClientIdPosition{false, 0}));
  EXPECT_EQ(pending_client_id_position("c3", queue), (ClientIdPosition{true, 2}));
  EXPECT_EQ(pending_client_id_position("c1", queue), (ClientIdPosition{true, 0}));
  EXPECT_EQ(pending_client_id_position("c", queue), (ClientIdPosition{false, 4}));
  EXPECT_EQ(pending_client_id_position("c3 ", queue), (ClientIdPosition{false, 4}));
}

TEST(CodexHelpersTest, RealtimeAttachTakesNewReferencesOnlyWithAHandle) {
  using Handles = std::tuple<std::shared_ptr<int>, std::shared_ptr<std::string>>;
  Handles session{std::make_shared<int>(1), std::make_shared<std::string>("s")};
  auto record = std::make_shared<int>(7);
  std::weak_ptr<int> record_seen = record;
  long uses_inside = 0;
  auto attach = [&](Handles h, std::string id, std::string text, std::shared_ptr<int> rec, int handle) {
    uses_inside = std::get<0>(h).use_count();
    return id + "|" + text + "|" + std::to_string(*rec) + "|" + std::to_string(handle);
  };

  auto none = realtime_attach<Handles>(std::optional<int>(), session, "thr", "t", std::move(record), attach);
  EXPECT_FALSE(none.has_value());
  EXPECT_TRUE(record_seen.expired()) << "the record is released";
  EXPECT_EQ(uses_inside, 0);

  auto got = realtime_attach<Handles>(std::optional<int>(9), session, "thr", "t", std::make_shared<int>(3), attach);
  EXPECT_EQ(got, "thr|t|3|9");
  EXPECT_EQ(uses_inside, 2) << "the session's handle plus the attachment's copy";
  EXPECT_EQ(std::get<0>(session).use_count(), 1);
}

}  // namespace
}  // namespace quarn::harness::codex
