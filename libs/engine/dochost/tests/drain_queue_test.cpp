// The queue drain, the send of queued rows, send now / steer now / remove,
// the Stop's cancelled sends and the waiting list.
#include "drain_test_support.h"
#include "engine/dochost/queue_actions.h"

namespace quarn::engine::dochost {
namespace {

using namespace drain_testing;

class QueueDrain : public ::testing::Test, public DrainWorld {};

TEST_F(QueueDrain, QueuedRowsGoOutWhenNoTurnRunsThroughTheMockAgent) {
  use_real_runs();
  auto c = chat();
  queue_row(c, "q1", "first");
  queue_row(c, "q2", "second");
  auto d = drains();
  set_turn("c1", true);
  run(d.drain_queue(c));
  EXPECT_TRUE(calls.dispatches().empty());  // a turn runs: rows wait
  set_turn("c1", false);
  engine.inner().last_requests.with([&](auto& m) { m["c1"] = req("earlier"); });
  run(d.drain_queue(c));
  ASSERT_EQ(calls.dispatches().size(), 1u);  // the new turn is in flight: the second row waits
  EXPECT_EQ(calls.dispatches()[0].message_id, "q1");
  EXPECT_EQ(calls.dispatches()[0].prompt, "first");
  EXPECT_EQ(row_ids(c), std::vector<std::string>{"q2"});
  EXPECT_TRUE(engine.has_run("c1"));
  (void)pumped(driver->end_run("c1"), 10ms);
}

TEST_F(QueueDrain, AFailedSendGoesBackToTheHeadAndPausesTheQueue) {
  quarn::testing::CapturedLog log({"quarn_engine::doc_host"});
  auto c = chat();
  queue_row(c, "q1", "first");
  queue_row(c, "q2", "second");
  auto d = drains();
  run(d.drain_queue(c));  // no run configuration anywhere
  EXPECT_EQ(row_ids(c), (std::vector<std::string>{"q1", "q2"}));
  EXPECT_TRUE(c->queue_paused.load());
  EXPECT_EQ(log.with("queued send failed").size(), 1u);
  engine.inner().last_requests.with([&](auto& m) { m["c1"] = req("earlier"); });
  run(d.drain_queue(c));
  EXPECT_TRUE(calls.dispatches().empty());  // paused until something clears it
}

TEST_F(QueueDrain, GatedHeadRowsWait) {
  const std::int64_t now = kStartMs;
  struct Case {
    const char* name;
    doc::QueueDeliveryGate gate;
    bool becomes_review;
  };
  const Case cases[] = {
      {"live lease", {doc::GateEditing{"l1", "dev-a", "app", now, now + 60'000, "h"}}, false},
      {"lease ran out", {doc::GateEditing{"l1", "dev-a", "app", now - 70'000, now - 10'000, "h"}}, true},
      {"review required", {doc::GateReviewRequired{"l0", "dev-a", now, "h"}}, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    DrainWorld w;
    w.engine.inner().last_requests.with([&](auto& m) { m["c1"] = req("earlier"); });
    auto c = w.chat();
    w.queue_row(c, "q1", "first");
    ASSERT_TRUE(c->doc()->set_queued_delivery_gate("q1", k.gate).value());
    auto d = w.drains();
    w.run(d.drain_queue(c));
    EXPECT_TRUE(w.calls.dispatches().empty());
    const auto gate = c->doc()->read_queue().at(0).delivery_gate.value();
    if (k.becomes_review) {
      EXPECT_EQ(gate, (doc::QueueDeliveryGate{doc::GateReviewRequired{"l1", "dev-a", w.now(), "h"}}));
    } else {
      EXPECT_EQ(gate, k.gate);
    }
  }
}

TEST_F(QueueDrain, SendNowStopsATurnThatNeverEndsAndTearsItDownAfter15Seconds) {
  quarn::testing::CapturedLog log({"quarn_engine::sessions"});
  auto c = chat();
  set_turn("c1", true);
  engine.inner().runs.with([&](auto& m) {
    auto [handle, ends] = sessions::make_run_handle(
        sessions::RuntimeConfig{proto::HarnessId::Kind::Mock, req("long"), nullptr}, "r0",
        false);
    m.emplace("c1", std::move(handle));
  });
  engine.inner().last_requests.with([&](auto& m) { m["c1"] = req("earlier"); });
  queue_row(c, "q1", "now please");
  const auto started = clock->now();
  auto sent = pumped(send_queued_now(drains(), "c1", "q1"), 100ms);
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(*sent);
  EXPECT_GE(clock->now() - started, 15s);
  EXPECT_EQ(log.with("turn stop did not settle; tearing the runtime down").size(), 1u);
  EXPECT_EQ(calls.stops, std::vector<std::string>{"c1"});
  ASSERT_EQ(calls.dispatches().size(), 1u);
  EXPECT_EQ(calls.dispatches()[0].message_id, "q1");
}

TEST_F(QueueDrain, RowActionsRefuseAndAnswer) {
  auto c = chat();
  queue_row(c, "q1", "first");
  ASSERT_TRUE(c->doc()
                  ->set_queued_delivery_gate(
                      "q1", doc::QueueDeliveryGate{doc::GateEditing{"l1", "dev-a", "app", 0, kStartMs + 60'000, "h"}})
                  .value());
  auto d = drains();
  for (auto action : {&send_queued_now, &steer_queued_now}) {
    auto blocked = run(action(d, "c1", "q1"));
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().message(), kBlockedForEditing);
    EXPECT_EQ(run(action(d, "c1", "nope")).value(), false);
  }
  EXPECT_EQ(row_ids(c), std::vector<std::string>{"q1"});
  EXPECT_TRUE(run(remove_queued_row(d, "c1", "q1")).value());
  EXPECT_FALSE(run(remove_queued_row(d, "c1", "q1")).value());

  ports.hosts_chat = [](std::string_view) -> std::expected<bool, std::string> { return false; };
  rewire();
  auto elsewhere = run(remove_queued_row(drains(), "c1", "q1"));
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(elsewhere.error().message(), "device dev-1 does not host chat c1");
}

TEST_F(QueueDrain, SendNowOnAPausedChatWhoseSendFailsStaysPaused) {
  auto c = chat();
  queue_row(c, "q0", "zero");
  queue_row(c, "q1", "first");
  c->queue_paused.store(true);
  auto failed = run(send_queued_now(drains(), "c1", "q1"));  // no run configuration
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), kNoLiveRunNoConfig);
  EXPECT_TRUE(c->queue_paused.load());
  EXPECT_EQ(row_ids(c), (std::vector<std::string>{"q1", "q0"}));
}

TEST_F(QueueDrain, AStopWritesHeldAndSteeredRowsAndKeepsARowWhoseWriteFailed) {
  auto c = chat();
  queue_row(c, "h1", "held one");
  queue_row(c, "h2", "held two");
  queue_row(c, "s1", "steered");
  queue_row(c, "other", "waits");
  calls.stop_cancelled = {"h1", "h2", "s1"};
  drains().cancel_held_sends(*c);
  EXPECT_EQ(entry_ids(c), (std::vector<std::string>{"h1", "h2", "s1"}));
  EXPECT_EQ(row_ids(c), std::vector<std::string>{"other"});

  // A failed transcript write keeps the message queued where it stood.
  queue_row(c, "h3", "held three");
  ASSERT_TRUE(c->doc()->move_queued("h3", 0).value());
  calls.stop_cancelled = {"h3"};
  ports.write_user_message = [](ChatDocHandle&, std::string_view, std::string_view, std::int64_t)
      -> std::expected<void, doc::DocError> { return std::unexpected(doc::DocError::document("disk full")); };
  rewire();
  quarn::testing::CapturedLog log({"quarn_engine::doc_host"});
  drains().cancel_held_sends(*c);
  EXPECT_EQ(row_ids(c), (std::vector<std::string>{"h3", "other"}));
  EXPECT_EQ(log.with("cancelled held send write failed").size(), 1u);
}

TEST_F(QueueDrain, WaitingMessagesListPendingSendsThenHeldSends) {
  auto c = chat();
  queue(c, run_command("r1", "m1", "waiting"));
  queue(c, run_command("r2", "m2", "shown already"));
  queue(c, stop_command("s1"));
  doc::SessionMessageEntry shown;
  shown.id = "m2";
  shown.role = doc::MessageRole::User;
  ASSERT_TRUE(c->doc()->push_message(shown).has_value());
  store::HeldPayload held{store::HeldCommand{doc::CommandRun{req("held"), "m3"}}, {}, false};
  ASSERT_TRUE(store->hold_send("hs1", "c1", held, 42).has_value());
  ASSERT_TRUE(store->fail_held_send("hs1", "the file was refused (HTTP 403)").has_value());

  const auto list = waiting_messages(drains(), "c1").value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "r1");
  EXPECT_EQ(list[0].message_id, "m1");
  EXPECT_EQ(list[0].expires_at, kStartMs + doc::kCommandDefaultTtlMs);
  EXPECT_FALSE(list[0].held);
  EXPECT_EQ(list[1].id, "hs1");
  EXPECT_EQ(list[1].prompt, "held");
  EXPECT_TRUE(list[1].held);
  EXPECT_EQ(list[1].failure, "the file was refused (HTTP 403)");
  EXPECT_EQ(list[1].sent_at, 42);
}

}  // namespace
}  // namespace quarn::engine::dochost
