// Holds and stops of sends: cancelled-by-Stop, the live turn of an earlier
// send, holding until the turn ends, and run requests from registry rows.
#include "queue_test_support.h"

namespace quarn::engine::dochost {
namespace {

using testing::command;
using testing::entry;
using testing::queue_ids;
using testing::run_of;

class HoldsTest : public testing::QueueTest {
 protected:
  std::shared_ptr<ChatDocHandle> h = chat("c1");
  void add(const doc::SessionCommandEntry& e) { ASSERT_TRUE(h->doc()->queue_command(e).has_value()); }
  void push_row(std::string id) {
    ASSERT_TRUE(h->doc()->push_queued(testing::queued_row(id, id)).has_value());
  }
};

TEST_F(HoldsTest, MessageIdOfACommand) {
  EXPECT_EQ(command_message_id(command("c", run_of("m1"))), "m1");
  EXPECT_EQ(command_message_id(command("c", testing::steer_of("p", "m2"))), "m2");
  EXPECT_EQ(command_message_id(command("c", testing::steer_of("p"))), "c");
  EXPECT_EQ(command_message_id(command("c", doc::CommandInterrupt{})), std::nullopt);
}

TEST_F(HoldsTest, SendsBeforeTheActingStopAreCancelled) {
  const auto before = command("run-1", run_of("m1"));
  const auto steer_before = command("steer-1", testing::steer_of("p"));
  const auto stop = command("stop", doc::CommandInterrupt{});
  const auto after = command("run-2", run_of("m2"));
  const auto unknown = command("run-3", run_of("m3"));
  add(before);
  add(steer_before);
  add(stop);
  add(after);

  // No Stop recorded: nothing is cancelled.
  EXPECT_EQ(cancelled_by_stop(*h, before), std::nullopt);
  record_stop(*h, "stop");
  struct Case {
    doc::SessionCommandEntry command;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {before, "m1"},
      {steer_before, "steer-1"},
      {after, std::nullopt},
      {unknown, std::nullopt},  // not in the list
      {stop, std::nullopt},     // not a run or steer
  };
  for (const auto& c : cases) EXPECT_EQ(cancelled_by_stop(*h, c.command), c.want) << c.command.id;

  // A Stop that is not in the list cancels nothing.
  record_stop(*h, "other-stop");
  EXPECT_EQ(cancelled_by_stop(*h, before), std::nullopt);
}

TEST_F(HoldsTest, LiveTurnOfAnEarlierSend) {
  const auto first = command("run-1", run_of("m1"), 100);
  const auto second = command("run-2", run_of("m2"), 200);
  add(first);
  add(second);
  // Empty transcript: no live turn.
  EXPECT_FALSE(live_turn_sent_earlier(*h, second, "m2"));
  ASSERT_TRUE(h->doc()->push_message(entry("m1")).has_value());
  ASSERT_TRUE(h->doc()->push_message(entry("a1", doc::MessageRole::Assistant)).has_value());
  EXPECT_TRUE(live_turn_sent_earlier(*h, second, "m2"));
  // Its own message, or a command issued before the live run's command.
  EXPECT_FALSE(live_turn_sent_earlier(*h, first, "m1"));
  EXPECT_FALSE(live_turn_sent_earlier(*h, command("early", run_of("m0"), 50), "m0"));
  // A run of the same id does not count as another send.
  EXPECT_FALSE(live_turn_sent_earlier(*h, command("run-1", run_of("mx"), 300), "mx"));
  ASSERT_TRUE(h->doc()->push_message(entry("m2")).has_value());
  EXPECT_FALSE(live_turn_sent_earlier(*h, second, "m2"));
}

TEST_F(HoldsTest, HoldingTwiceLeavesOneRowAndKeepsTheRequest) {
  push_row("o1");
  h->queue_paused = true;
  h->pending_drain = true;
  auto rx = h->watch_queue();
  rx.get_and_update();
  proto::RunRequest request;
  request.prompt = "go";
  request.attachments = {"/u/a.png"};
  ASSERT_TRUE(hold_until_turn_end(*h, "m1", "go", now + 60'000, false, request, now).has_value());
  ASSERT_TRUE(hold_until_turn_end(*h, "m1", "go again", now, false, std::nullopt, now).has_value());
  EXPECT_EQ(queue_ids(*h), (std::vector<std::string>{"o1", "m1"}));
  const auto row = h->doc()->read_queue().at(1);
  // A future issue time becomes now.
  auto want = testing::queued_row("m1", "go", now.load(), std::string(testing::kDevice));
  want.attachments = {"/u/a.png"};
  EXPECT_EQ(row, want);
  EXPECT_FALSE(h->queue_paused.load());
  EXPECT_FALSE(h->pending_drain.load());
  EXPECT_TRUE(rx.has_changed());
  std::lock_guard l(h->queue_state.turn_end_holds_mu);
  ASSERT_EQ(h->queue_state.turn_end_holds.size(), 1u);
  EXPECT_EQ(h->queue_state.turn_end_holds.at("m1"), request);
}

// A chat opened with rows queued waits paused with its pending drain set
// (the flag the drain's automatic lift reads); a hold clears both.
TEST_F(HoldsTest, AHoldClearsThePauseAChatOpenedWithRowsHas) {
  auto d = doc::SessionDoc::init("stored").value();
  ASSERT_TRUE(d.push_queued(testing::queued_row("o1", "o1")).has_value());
  ASSERT_TRUE(store->save_snapshot_with_cursor("stored", d.export_snapshot().value(), 7, 1).has_value());
  auto opened = chat("stored");
  ASSERT_EQ(queue_ids(*opened), std::vector<std::string>{"o1"});
  EXPECT_TRUE(opened->queue_paused.load());
  EXPECT_TRUE(opened->pending_drain.load());
  ASSERT_TRUE(hold_until_turn_end(*opened, "m1", "go", now, false, std::nullopt, now).has_value());
  EXPECT_FALSE(opened->queue_paused.load());
  EXPECT_FALSE(opened->pending_drain.load());
}

TEST_F(HoldsTest, HeldSteersGoAheadInOrderAndRunsToTheEnd) {
  push_row("o1");
  push_row("o2");
  ASSERT_TRUE(hold_until_turn_end(*h, "r1", "run", 10, false, std::nullopt, now).has_value());
  ASSERT_TRUE(hold_until_turn_end(*h, "s1", "steer one", 11, true, std::nullopt, now).has_value());
  ASSERT_TRUE(hold_until_turn_end(*h, "s2", "steer two", 12, true, std::nullopt, now).has_value());
  EXPECT_EQ(queue_ids(*h), (std::vector<std::string>{"s1", "s2", "o1", "o2", "r1"}));
  EXPECT_EQ(h->doc()->read_queue().at(0).issued_at, 11);
  std::lock_guard l(h->queue_state.turn_end_holds_mu);
  EXPECT_TRUE(h->queue_state.turn_end_holds.empty());
}

TEST_F(HoldsTest, RefusedRowKeepsTheRequestForTheNextHold) {
  proto::RunRequest request;
  request.prompt = "p";
  auto r = hold_until_turn_end(*h, "m1", "", 1, false, request, now);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "doc: schema: queued message text required");
  EXPECT_TRUE(h->doc()->read_queue().empty());
  std::lock_guard l(h->queue_state.turn_end_holds_mu);
  EXPECT_EQ(h->queue_state.turn_end_holds.count("m1"), 1u);
}

TEST_F(HoldsTest, RunRequestFromTheChatRow) {
  proto::ChatConfig config;
  config.harness = proto::HarnessId::Kind::Codex;
  config.model = "m";
  config.reasoning = proto::ReasoningLevel::kHigh;
  config.sandbox = proto::SandboxLevel::kReadOnly;
  config.access = proto::AccessMode::kSupervised;
  config.plan = true;
  registry->rows["bare"] = {.host_device = "dev-1"};
  registry->rows["set"] = {.host_device = "dev-1", .cwd = "/w", .config = config};

  const auto bare = request_from_chat_row(registry.get(), "bare", "hello");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->prompt, "hello");
  EXPECT_FALSE(bare->harness || bare->model || bare->reasoning);
  EXPECT_TRUE(bare->model_options.empty());
  EXPECT_EQ(bare->sandbox, proto::SandboxLevel::kWorkspaceWrite);
  EXPECT_EQ(bare->access, proto::AccessMode::kFullAccess);
  EXPECT_FALSE(bare->plan);
  EXPECT_EQ(bare->cwd, "");
  EXPECT_TRUE(bare->attachments.empty());
  EXPECT_FALSE(bare->resume || bare->worktree || bare->mcp || bare->auto_approve);

  const auto set = request_from_chat_row(registry.get(), "set", "hi");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->harness, config.harness);
  EXPECT_EQ(set->model, "m");
  EXPECT_EQ(set->reasoning, proto::ReasoningLevel::kHigh);
  EXPECT_EQ(set->sandbox, proto::SandboxLevel::kReadOnly);
  EXPECT_EQ(set->access, proto::AccessMode::kSupervised);
  EXPECT_TRUE(set->plan);
  EXPECT_EQ(set->cwd, "/w");

  EXPECT_EQ(request_from_chat_row(nullptr, "set", "x"), std::nullopt);
  EXPECT_EQ(request_from_chat_row(registry.get(), "absent", "x"), std::nullopt);
  quarn::testing::CapturedLog log(testing::kLogTarget);
  registry->fail_reads = true;
  EXPECT_EQ(request_from_chat_row(registry.get(), "set", "x"), std::nullopt);
  const auto lines = log.with("workspace chat read failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("registry unavailable"), std::string::npos);
}

}  // namespace
}  // namespace quarn::engine::dochost
