// Queue operations on a real documents store and host: messages and commands
// written into the chat's document or held while their files travel, moves,
// edits, steer slots and the person's message in the transcript.
#include "queue_test_support.h"

namespace quarn::engine::dochost {
namespace {

using testing::command;
using testing::entry;
using testing::eventually;
using testing::queue_ids;
using testing::run_of;

class QueueOpsTest : public testing::QueueTest {
 protected:
  std::vector<AttachmentTransfer> one_file() { return {{.upload_id = "u1", .file_name = "a.png"}}; }
  void hold_earlier_send(std::string_view chat_id) {
    store::HeldPayload payload;
    payload.body = store::HeldRow{testing::queued_row("earlier", "first")};
    ASSERT_TRUE(store->hold_send("earlier", chat_id, payload, 1).has_value());
  }
};

TEST_F(QueueOpsTest, MessageIsWrittenPublishedAndStartsItsDeliveries) {
  auto h = chat("c1");
  auto rx = h->watch_queue();
  auto id = ops().queue_message_with_transfers("c1", "  \n", {"pending://u1/a.png"}, true, one_file());
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, "id-1");
  const auto queue = h->doc()->read_queue();
  ASSERT_EQ(queue.size(), 1u);
  auto want = testing::queued_row("id-1", "See the attached image(s).", now.load(), std::string(testing::kDevice));
  want.attachments = {"pending://u1/a.png"};
  want.hold_for_turn_end = true;
  EXPECT_EQ(queue[0], want);
  EXPECT_EQ(rx.get().size(), 1u);
  EXPECT_EQ(neighbours->seen(), (std::vector<std::string>{"deliver c1", "unarchive c1", "nudge c1"}));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(neighbours->mu);
    return neighbours->delivered.size() == 1;
  }));
  EXPECT_EQ(neighbours->delivered[0], one_file());
  EXPECT_TRUE(store->held_sends_for("c1").value().empty());
}

TEST_F(QueueOpsTest, TextWithoutAttachmentsGoesToTheDocumentAsGiven) {
  auto h = chat("c1");
  ASSERT_TRUE(ops().queue_message_with_transfers("c1", " spaced \n", {}, false, {}).has_value());
  EXPECT_EQ(h->doc()->read_queue().at(0).text, " spaced \n");
  // Without transfers no delivery starts.
  EXPECT_EQ(neighbours->seen(), (std::vector<std::string>{"unarchive c1", "nudge c1"}));

  // A blank text is the document's to refuse; a refused append starts nothing.
  auto blank = ops().queue_message_with_transfers("c1", " \n ", {}, false, {});
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "doc: schema: queued message text required");
  EXPECT_EQ(h->doc()->read_queue().size(), 1u);
  EXPECT_EQ(neighbours->seen().size(), 2u);
}

TEST_F(QueueOpsTest, MessageWaitsBehindAnActiveHeldSendAndLeavesTheDocumentAlone) {
  auto h = chat("c1");
  hold_earlier_send("c1");
  neighbours->route = AttachmentRoute::kPeerLink;
  auto id = ops().queue_message_with_transfers("c1", "next", {}, false, {});
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(h->doc()->read_queue().empty());
  const auto held = store->held_sends_for("c1").value();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[1].id, *id);
  const auto* row = std::get_if<store::HeldRow>(&held[1].payload.body);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->item.id, *id);
  EXPECT_EQ(row->item.text, "next");
  EXPECT_TRUE(held[1].payload.also_peer);
  EXPECT_EQ(neighbours->seen(), (std::vector<std::string>{"publish held", "worker c1", "unarchive c1"}));
}

TEST_F(QueueOpsTest, TransfersAreHeldUnlessTheRouteIsDirect) {
  struct Case {
    AttachmentRoute route;
    bool held;
    bool also_peer;
  };
  const std::vector<Case> cases = {{AttachmentRoute::kStore, true, false},
                                   {AttachmentRoute::kPeerLink, true, true},
                                   {AttachmentRoute::kDirect, false, false}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string chat_id = "c" + std::to_string(++n);
    auto h = chat(chat_id);
    neighbours->route = c.route;
    auto id = ops().queue_message_with_transfers(chat_id, "see", {"pending://u1/a.png"}, false, one_file());
    ASSERT_TRUE(id.has_value());
    const auto held = store->held_sends_for(chat_id).value();
    EXPECT_EQ(held.size(), c.held ? 1u : 0u) << chat_id;
    EXPECT_EQ(h->doc()->read_queue().size(), c.held ? 0u : 1u) << chat_id;
    if (c.held) {
      EXPECT_EQ(held[0].payload.also_peer, c.also_peer);
      EXPECT_EQ(held[0].payload.uploads, (std::vector<store::HeldUpload>{{"u1", "a.png"}}));
    }
  }
}

TEST_F(QueueOpsTest, AStoreThatCannotTellAboutHeldSendsFailsTheSend) {
  auto h = chat("c1");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE held_sends;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  for (auto r : {ops().queue_message_with_transfers("c1", "hi", {}, false, {}),
                 ops().queue_command_with_transfers("c1", run_of("m1"), {})}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("store: ")) << r.error().message();
  }
  EXPECT_TRUE(h->doc()->read_queue().empty());
  EXPECT_TRUE(h->doc()->read_commands().empty());
  EXPECT_TRUE(neighbours->seen().empty());
}

TEST_F(QueueOpsTest, CommandEntryCarriesBasedOnAndItsLifetime) {
  registry->rows["cloudy"] = {.host_device = "cloud-x"};
  registry->rows["local"] = {.host_device = "dev-2"};
  struct Case {
    std::string chat;
    bool wire_registry;
    std::int64_t lifetime;
  };
  const std::vector<Case> cases = {{"cloudy", true, 604'800'000},
                                   {"local", true, 86'400'000},
                                   {"unknown", true, 86'400'000},
                                   {"cloudy", false, 86'400'000}};
  for (const auto& c : cases) {
    auto h = chat(c.chat);
    auto id = ops(c.wire_registry).queue_command_with_transfers(c.chat, doc::CommandInterrupt{}, {});
    ASSERT_TRUE(id.has_value());
    const auto commands = h->doc()->read_commands();
    const auto& e = commands.back();
    EXPECT_EQ(e.id, *id);
    EXPECT_EQ(e.issued_at, now.load());
    EXPECT_EQ(e.expires_at, now.load() + c.lifetime) << c.chat;
    EXPECT_EQ(e.status, doc::SessionCommandStatus::Pending);
    EXPECT_EQ(e.issued_by, testing::kDevice);
  }

  auto h = chat("fresh");
  ASSERT_TRUE(ops().queue_command_with_transfers("fresh", doc::CommandInterrupt{}, {}).has_value());
  EXPECT_FALSE(h->doc()->read_commands().at(0).based_on.has_value());
  ASSERT_TRUE(h->doc()->push_message(entry("u1")).has_value());
  ASSERT_TRUE(h->doc()->push_message(entry("a1", doc::MessageRole::Assistant)).has_value());
  ASSERT_TRUE(ops().queue_command_with_transfers("fresh", doc::CommandInterrupt{}, {}).has_value());
  EXPECT_EQ(h->doc()->read_commands().at(1).based_on, (doc::CommandBasedOn{"a1", std::nullopt}));
}

TEST_F(QueueOpsTest, OnlyRunsAndSteersAreHeld) {
  neighbours->route = AttachmentRoute::kStore;
  auto h = chat("c1");
  // An interrupt with transfers is written at once and relayed with them.
  auto stop = ops().queue_command_with_transfers("c1", doc::CommandInterrupt{}, one_file());
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(h->doc()->read_commands().size(), 1u);
  EXPECT_EQ(neighbours->seen(), (std::vector<std::string>{"nudge c1", "relay c1"}));

  // A run with transfers on a store route waits as a held command.
  auto held = ops().queue_command_with_transfers("c1", run_of("m1"), one_file());
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(h->doc()->read_commands().size(), 1u);
  const auto sends = store->held_sends_for("c1").value();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].id, *held);
  const auto* body = std::get_if<store::HeldCommand>(&sends[0].payload.body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->payload, doc::SessionCommandPayload(run_of("m1")));

  // A steer without transfers still waits behind that held run.
  ASSERT_TRUE(ops().queue_command_with_transfers("c1", testing::steer_of("also"), {}).has_value());
  EXPECT_EQ(store->held_sends_for("c1").value().size(), 2u);
  EXPECT_EQ(h->doc()->read_commands().size(), 1u);
}

TEST_F(QueueOpsTest, DirectRunIsAppendedAndItsTransfersGoToTheRelay) {
  auto h = chat("c1");
  auto id = ops().queue_command_with_transfers("c1", run_of("m1"), one_file());
  ASSERT_TRUE(id.has_value());
  ASSERT_EQ(h->doc()->read_commands().size(), 1u);
  EXPECT_EQ(neighbours->seen(), (std::vector<std::string>{"unarchive c1", "nudge c1", "relay c1"}));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(neighbours->mu);
    return neighbours->relayed.size() == 1;
  }));
  EXPECT_EQ(neighbours->relayed[0].first, h->doc()->read_commands()[0]);
  EXPECT_EQ(neighbours->relayed[0].second, one_file());
}

TEST_F(QueueOpsTest, MovesAndEditsRepublishOnlyWhenSomethingChanged) {
  auto h = chat("c1");
  auto q = ops();
  const auto a = q.queue_message_with_transfers("c1", "a", {}, false, {}).value();
  const auto b = q.queue_message_with_transfers("c1", "b", {}, false, {}).value();
  auto rx = h->watch_queue();
  rx.get_and_update();

  EXPECT_FALSE(q.move_queued_message("c1", a, 0).value());
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(q.move_queued_message("c1", b, 0).value());
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(queue_ids(*h), (std::vector<std::string>{b, a}));
  rx.get_and_update();

  EXPECT_FALSE(q.update_queued_message("c1", a, "a").value());
  EXPECT_FALSE(q.update_queued_message("c1", "missing", "x").value());
  EXPECT_FALSE(rx.has_changed());
  now += 5;
  EXPECT_TRUE(q.update_queued_message("c1", a, "a2").value());
  EXPECT_TRUE(rx.has_changed());
  const auto row = h->doc()->read_queue().at(1);
  EXPECT_EQ(row.text, "a2");
  EXPECT_EQ(row.edited_at, now.load());
}

TEST_F(QueueOpsTest, SteerSlotCountsSteeredRowsAtTheHead) {
  struct Case {
    std::vector<std::string> queue;
    std::vector<std::string> steered;
    std::size_t want;
    std::vector<std::string> steered_after;
  };
  const std::vector<Case> cases = {
      {{"a", "b", "c"}, {"x", "a", "b"}, 2, {"a", "b", "n"}},
      {{"a", "b", "c"}, {"b"}, 0, {"b", "n"}},
      {{}, {"a"}, 0, {"n"}},
      {{"a"}, {}, 0, {"n"}},
      {{"a", "n"}, {"a", "n"}, 2, {"a", "n", "n"}},
  };
  int k = 0;
  for (const auto& c : cases) {
    auto h = chat("s" + std::to_string(++k));
    for (const auto& id : c.queue) {
      ASSERT_TRUE(h->doc()->push_queued(testing::queued_row(id, id)).has_value());
    }
    h->queue_state.steered_ids = c.steered;
    EXPECT_EQ(steer_slot(*h, "n"), c.want) << k;
    EXPECT_EQ(h->queue_state.steered_ids, c.steered_after) << k;
  }
}

TEST_F(QueueOpsTest, UserMessageIsWrittenOncePerEntryId) {
  auto h = chat("c1");
  ASSERT_TRUE(write_user_message(*h, "m1", "hello", 42).has_value());
  ASSERT_TRUE(write_user_message(*h, "m1", "again", 43).has_value());
  const auto entries = h->doc()->read_entries().value();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, "m1");
  EXPECT_EQ(entries[0].role, doc::MessageRole::User);
  EXPECT_EQ(entries[0].created_at, 42);
  EXPECT_EQ(entries[0].device_id, testing::kDevice);
  EXPECT_EQ(entries[0].status, doc::MessageStatus::Complete);
  ASSERT_EQ(entries[0].parts.size(), 1u);
  EXPECT_EQ(entries[0].parts[0], doc::MessagePart::text("t0", "hello"));
}

TEST_F(QueueOpsTest, HoldingASendTwiceStoresItOnce) {
  auto q = ops();
  const store::HeldBody body = store::HeldCommand{testing::steer_of("x")};
  ASSERT_TRUE(q.hold_send("h1", "c1", body, one_file(), false).has_value());
  ASSERT_TRUE(q.hold_send("h1", "c1", body, {}, true).has_value());
  const auto held = store->held_sends_for("c1").value();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].created_at, now.load());
  EXPECT_EQ(held[0].payload.uploads.size(), 1u);
}

TEST_F(QueueOpsTest, RestartingWaitingClocksRetriesOnlyChatsOfTheRegistry) {
  registry->rows["known"] = {.host_device = "dev-1"};
  ASSERT_TRUE(ops().restart_waiting_clocks("known").has_value());
  ASSERT_TRUE(ops().restart_waiting_clocks("unknown").has_value());
  ASSERT_TRUE(ops(false).restart_waiting_clocks("known").has_value());
  registry->fail_reads = true;
  ASSERT_TRUE(ops().restart_waiting_clocks("known").has_value());
  EXPECT_EQ(neighbours->seen(), (std::vector<std::string>{"retry known 3600000"}));
}

TEST_F(QueueOpsTest, EditLeaseExpiryWaitsForTheLeaseTimeOnTheClock) {
  auto h = chat("c1");
  auto q = ops();
  q.arm_queue_edit_expiry(h, "q1", "lease-1", now.load() + 5'000);
  q.arm_queue_edit_expiry(h, "q2", "lease-2", now.load() - 5'000);  // passed: at once
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(neighbours->mu);
    return neighbours->leases_ended.size() == 1;
  }));
  EXPECT_EQ(neighbours->leases_ended[0], "q2/lease-2");
  ASSERT_TRUE(clock->wait_armed(1));
  clock->advance(std::chrono::milliseconds(4'999));
  {
    std::lock_guard l(neighbours->mu);
    EXPECT_EQ(neighbours->leases_ended.size(), 1u);
  }
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(neighbours->mu);
    return neighbours->leases_ended.size() == 2;
  }));
  EXPECT_EQ(neighbours->leases_ended[1], "q1/lease-1");
}

TEST_F(QueueOpsTest, EditLeaseTimerEndsWithTheHost) {
  auto h = chat("c1");
  ops().arm_queue_edit_expiry(h, "q1", "lease-1", std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(clock->wait_armed(1));
  rt::block_on(runtime.handle(), host.shutdown_workers());
  EXPECT_EQ(host.live_tasks(), 0u);
  std::lock_guard l(neighbours->mu);
  EXPECT_TRUE(neighbours->leases_ended.empty());
}

}  // namespace
}  // namespace quarn::engine::dochost
