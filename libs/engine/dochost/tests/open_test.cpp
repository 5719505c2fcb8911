// Opening chat documents: lineage paths, the fast path, loads, replays and
// outbox seeding, against a real documents store.
#include <thread>

#include "crdt/encoding/blob_meta.h"
#include "host_test_support.h"

namespace quarn::engine::dochost {
namespace {

using testing::entry;
using testing::entry_ids;
using testing::HostTest;

class Open : public HostTest {};

enum class Stored { None, Epoch1, Epoch2 };
enum class Registry { Unwired, NoRow, Gen1, NoGen, Gen2, Fails };

struct LineageCase {
  const char* name;
  Stored stored;
  Registry registry;
  bool edge;
  std::uint32_t epoch;      // of the handle
  bool persistence;
  bool keeps_old;           // the stored entry is still there
  bool rollback;            // a ".pre-chat2" copy exists afterwards
  std::uint32_t stored_epoch;  // of the store's snapshot after open (0: none)
  const char* log;          // expected info line, "" for none
};

TEST_F(Open, EveryLineagePath) {
  const LineageCase cases[] = {
      {"new chat, no workspace host", Stored::None, Registry::Unwired, true, 2, true, false, false, 2, ""},
      {"new chat, no registry row", Stored::None, Registry::NoRow, false, 2, true, false, false, 2, ""},
      {"new s2 chat", Stored::None, Registry::Gen1, true, 1, false, false, false, 0, ""},
      {"row without roomGen counts as s2", Stored::None, Registry::NoGen, true, 1, false, false, false, 0, ""},
      {"stored s2 chat", Stored::Epoch1, Registry::Gen1, true, 1, false, true, false, 1, ""},
      {"adoption deferred without edge", Stored::Epoch1, Registry::Gen2, false, 2, false, true, false, 1,
       "chat2 adopt deferred (no edge configured)"},
      {"adoption", Stored::Epoch1, Registry::Gen2, true, 2, true, false, true, 1,
       "chat2 adopt: discarding pre-chat2 local doc (rollback copy kept)"},
      {"failed registry read never adopts", Stored::Epoch1, Registry::Fails, true, 2, false, true, false, 1,
       "chat2 adopt deferred (registry generation not confirmed)"},
      {"unwired workspace host never adopts", Stored::Epoch1, Registry::Unwired, true, 2, false, true, false, 1,
       "chat2 adopt deferred (registry generation not confirmed)"},
      {"interrupted flip completes", Stored::Epoch2, Registry::Gen1, true, 2, true, true, false, 2,
       "completed interrupted chat2 flip (local epoch 2, registry said s2)"},
      {"stored chat2 chat", Stored::Epoch2, Registry::Gen2, true, 2, true, true, false, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("chat-") + std::to_string(&c - cases);
    ws->fail_reads = c.registry == Registry::Fails;
    if (c.registry == Registry::Gen1) ws->rows[id].room_gen = 1;
    if (c.registry == Registry::NoGen) ws->rows[id] = ChatRow{};
    if (c.registry == Registry::Gen2) ws->rows[id].room_gen = 2;
    if (c.stored == Stored::Epoch1) store_chat(id, 1);
    if (c.stored == Stored::Epoch2) store_chat(id, 2);

    quarn::testing::CapturedLog log(testing::kLogTarget);
    auto host = make_host(c.edge, c.registry != Registry::Unwired);
    auto h = host.open(id);
    ASSERT_TRUE(h.has_value()) << h.error().message();
    EXPECT_EQ((*h)->epoch(), c.epoch);
    EXPECT_EQ((*h)->persistence != nullptr, c.persistence);
    const auto ids = entry_ids(*(*h)->doc());
    EXPECT_EQ(std::find(ids.begin(), ids.end(), "old") != ids.end(), c.keeps_old);
    EXPECT_EQ(store->load_snapshot(id + ".pre-chat2").value().has_value(), c.rollback);
    if (c.stored_epoch == 0) {
      EXPECT_FALSE(store->has_snapshot(id).value());
    } else {
      EXPECT_EQ(store->snapshot_epoch(id).value(), c.stored_epoch);
    }
    if (*c.log) {
      EXPECT_EQ(log.with(c.log).size(), 1u) << c.log;
    }
    EXPECT_EQ(host.document_loads(), 1u);
    // With an edge every chat2 path initialises the chat's outbox.
    EXPECT_EQ(store->chat_outbox_initialized(id).value(), c.persistence && c.edge);
    ws->fail_reads = false;
  }
  EXPECT_EQ(ws->gen_writes.size(), 1u);
}

TEST_F(Open, EmptyIdConcurrentOpensAndReuse) {
  auto host = make_host(true);
  auto empty = host.open("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "a chat needs an id");
  EXPECT_EQ(host.document_loads(), 0u);

  std::shared_ptr<ChatDocHandle> a, b;
  std::thread t1([&] { a = host.open("c1").value(); });
  std::thread t2([&] { b = host.open("c1").value(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  EXPECT_EQ(host.document_loads(), 1u);
  // The new chat was stored at epoch 2 before open returned.
  EXPECT_EQ(store->snapshot_epoch("c1").value(), 2u);
  EXPECT_EQ(host.open("c1").value(), a);
  EXPECT_EQ(host.document_loads(), 1u);
}

TEST_F(Open, RegistryFlipReloadsAStaleHandleUnlessItMustStayOpen) {
  ws->rows["c1"].room_gen = 1;
  store_chat("c1", 1);
  auto host = make_host(true);
  auto old = host.open("c1").value();
  ASSERT_EQ(old->epoch(), 1u);

  ws->rows["c1"].room_gen = 2;
  // Another holder of the document keeps the old handle in place.
  {
    auto holder = old->doc();
    EXPECT_EQ(host.open("c1").value(), old);
  }
  // Otherwise the stale handle is retired and the chat is adopted.
  auto fresh = host.open("c1").value();
  EXPECT_NE(fresh, old);
  EXPECT_EQ(fresh->epoch(), 2u);
  EXPECT_EQ(host.document_loads(), 2u);
  // A retired legacy handle never overwrites the chat2 base.
  // (A change of the new document saves it at once: no worker runs here.)
  ASSERT_TRUE(fresh->doc()->push_message(entry("new")).has_value());
  EXPECT_EQ(store->snapshot_epoch("c1").value(), 2u);
  ASSERT_TRUE(old->doc()->push_message(entry("late")).has_value());
  host.save_snapshot(*old, true);
  auto reopened = doc::SessionDoc::from_doc(crdt::Document::create());
  ASSERT_TRUE(reopened.import(store->load_snapshot_with_cursor("c1").value()->bytes).has_value());
  const auto ids = entry_ids(reopened);
  EXPECT_EQ(ids, std::vector<std::string>{"new"});
}

TEST_F(Open, SecondAdoptionKeepsTheFirstRollbackCopyAndCarriesOverOwnOpenCommands) {
  doc::SessionCommandEntry mine;
  mine.id = "cmd-mine";
  mine.payload = doc::CommandInterrupt{};
  mine.issued_by = std::string(testing::kDevice);
  ws->rows["c1"].room_gen = 2;
  store_chat("c1", 1, mine);
  const auto first_copy = store->load_snapshot("c1").value();
  {
    auto host = make_host(true);
    auto h = host.open("c1").value();
    const auto commands = h->doc()->read_commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].id, "cmd-mine");
    host.purge_chat("c1");
  }
  EXPECT_EQ(store->load_snapshot("c1.pre-chat2").value(), first_copy);

  // Stored again in the old lineage with other content: the copy stays.
  auto other = doc::SessionDoc::init("c1").value();
  ASSERT_TRUE(other.push_message(entry("other")).has_value());
  ASSERT_TRUE(store->save_snapshot_with_cursor("c1", other.export_snapshot().value(), 0, 1).has_value());
  auto host = make_host(true);
  auto h = host.open("c1").value();
  EXPECT_TRUE(entry_ids(*h->doc()).empty());
  EXPECT_EQ(store->load_snapshot("c1.pre-chat2").value(), first_copy);
}

// Updates made on another replica of a chat2 chat: a good one, and one that
// depends on a change the chat never received.
struct Replica {
  std::vector<std::uint8_t> good;
  std::vector<std::uint8_t> dangling;
};

Replica remote_updates(const std::vector<std::uint8_t>& base) {
  auto remote = doc::SessionDoc::from_doc(crdt::Document::create());
  EXPECT_TRUE(remote.import(base).has_value());
  const auto v0 = remote.doc()->version_vector();
  EXPECT_TRUE(remote.push_message(entry("remote-1")).has_value());
  const auto v1 = remote.doc()->version_vector();
  Replica r;
  r.good = remote.doc()->export_updates(v0).value();
  EXPECT_TRUE(remote.push_message(entry("remote-2")).has_value());
  const auto v2 = remote.doc()->version_vector();
  EXPECT_NE(v1, v2);
  EXPECT_TRUE(remote.push_message(entry("remote-3")).has_value());
  r.dangling = remote.doc()->export_updates(v2).value();
  return r;
}

TEST_F(Open, ParkedInboxReplayRetiresOnlyWhenASaveCoversIt) {
  ws->rows["c1"].room_gen = 2;
  ws->rows["c2"].room_gen = 2;
  store_chat("c1", 2);
  store_chat("c2", 2);
  const auto base = store->load_snapshot_with_cursor("c1").value()->bytes;
  const auto updates = remote_updates(base);

  ASSERT_TRUE(store->journal_chat_inbox("c1#parked", std::vector<std::uint8_t>{1, 2, 3}).has_value());
  ASSERT_TRUE(store->journal_chat_inbox("c1#parked", updates.good).has_value());
  ASSERT_TRUE(store->journal_chat_inbox("c2#parked", updates.dangling).has_value());
  ASSERT_TRUE(store->journal_chat_inbox("c1", std::vector<std::uint8_t>{9}).has_value());  // kept inbox

  quarn::testing::CapturedLog log(testing::kLogTarget);
  auto host = make_host(false);
  auto c1 = host.open("c1").value();
  EXPECT_EQ(log.with("chat relay: couldn't replay a parked update").size(), 1u);
  EXPECT_EQ(log.with("chat relay: couldn't replay a kept update").size(), 1u);
  EXPECT_EQ(store->pending_chat_inbox("c1").value().first.size(), 1u);  // kept rows are never retired here
  const auto ids = entry_ids(*c1->doc());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "remote-1"), ids.end());
  EXPECT_TRUE(store->pending_chat_inbox("c1#parked").value().first.empty());
  EXPECT_EQ(c1->persistence->saved_seq(), c1->persistence->change_seq());

  // Waiting for a missing change: the row stays.
  auto c2 = host.open("c2").value();
  EXPECT_EQ(store->pending_chat_inbox("c2#parked").value().first.size(), 1u);
}

TEST_F(Open, OutboxSeedingHalvesLargeHistoriesIntoBoundedBatches) {
  // About 2 MB of history from one peer, in many changes.
  auto d = doc::SessionDoc::from_doc(crdt::Document::create(77));
  auto text = d.doc()->get_text("bulk");
  const std::string chunk(8'000, 'x');
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(text.insert(text.len(), chunk).has_value());
    d.commit();
  }
  auto batches = DocHost::seed_outbox_batches(d).value();
  ASSERT_GT(batches.size(), 1u);
  std::size_t total = 0;
  auto copy = crdt::Document::create();
  for (const auto& b : batches) {
    EXPECT_LE(b.size(), DocHost::kMaxBatchBytes);
    total += b.size();
    auto status = copy->import(b);
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->has_pending());  // batches come in counter order
  }
  EXPECT_GT(total, 2'000'000u);
  EXPECT_EQ(copy->get_deep_value(), d.doc()->get_deep_value());
  EXPECT_TRUE(DocHost::seed_outbox_batches(doc::SessionDoc::from_doc(crdt::Document::create())).value().empty());

  // Opening the stored chat with an edge stores the seeded batches once.
  ASSERT_TRUE(store->save_snapshot_with_cursor("big", d.export_snapshot().value(), 0, 2).has_value());
  auto host = make_host(true);
  auto h = host.open("big").value();
  const auto outbox = store->pending_chat_updates("big").value();
  EXPECT_GE(outbox.size(), batches.size());
}

TEST_F(Open, StoreFailuresEndTheOpenAndLeaveNoEntry) {
  ws->rows["c1"].room_gen = 2;
  store_chat("c1", 2);
  auto host = make_host(true);
  testing::FailingWrites fail(db_path, "chat_outbox");
  auto h = host.open("c1");
  ASSERT_FALSE(h.has_value());
  EXPECT_NE(h.error().message().find("readonly"), std::string::npos) << h.error().message();
  EXPECT_EQ(host.open_count(), 0u);
  fail.heal();
  EXPECT_TRUE(host.open("c1").has_value());
  EXPECT_EQ(host.document_loads(), 2u);
}

}  // namespace
}  // namespace quarn::engine::dochost
