// The small tables of the main connection: chat outbox and inbox, the
// processed command ledger and the sync jobs.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <thread>

#include "base/uuid.h"
#include "test_support.h"

namespace quarn::store {
namespace {

using testing::bytes_of;
using testing::count;
using testing::exec;
using testing::open_store;
using testing::side;
using testing::TempDir;

using Batches = std::vector<std::pair<std::string, Bytes>>;

TEST(ChatOutbox, SameBatchTwiceKeepsOneRowAndSignalsOnce) {
  TempDir dir;
  auto store = open_store(dir.db());
  auto rx = store->subscribe_outbox();
  ASSERT_TRUE(store->enqueue_chat_update("c", "b1", bytes_of("one")).has_value());
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.get_and_update(), 1u);
  EXPECT_EQ(store->take_outbox_changes(), (std::set<std::string>{"c"}));
  ASSERT_TRUE(store->enqueue_chat_update("c", "b1", bytes_of("two")).has_value());
  // A batch id of another document is ignored too; the row stays with "c".
  ASSERT_TRUE(store->enqueue_chat_update("d", "b1", bytes_of("three")).has_value());
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(store->take_outbox_changes().empty());
  EXPECT_EQ(*store->pending_chat_updates("c"), (Batches{{"b1", bytes_of("one")}}));
  EXPECT_TRUE(store->pending_chat_updates("d")->empty());
}

TEST(ChatOutbox, RejectedBatchesKeepTheirPlaceAndAcknowledgementsDelete) {
  TempDir dir;
  auto store = open_store(dir.db());
  for (const char* b : {"b1", "b2", "b3"}) ASSERT_TRUE(store->enqueue_chat_update("c", b, bytes_of(b)).has_value());
  ASSERT_TRUE(store->reject_chat_update("c", "b2").has_value());
  ASSERT_TRUE(store->reject_chat_update("c", "b2").has_value());
  ASSERT_TRUE(store->reject_chat_update("c", "nope").has_value());
  EXPECT_EQ(*store->rejected_chat_updates("c"), (Batches{{"b2", bytes_of("b2")}}));
  EXPECT_EQ(store->pending_chat_updates("c")->size(), 3u);
  EXPECT_EQ((*store->pending_chat_updates("c"))[1].first, "b2");
  // Another document's ack deletes nothing.
  ASSERT_TRUE(store->acknowledge_chat_update("d", "b1").has_value());
  EXPECT_TRUE(*store->has_pending_chat_updates("c"));
  ASSERT_TRUE(store->acknowledge_chat_updates("c", {}).has_value());
  ASSERT_TRUE(store->acknowledge_chat_updates("c", {"b1", "missing", "b3"}).has_value());
  EXPECT_EQ(*store->pending_chat_updates("c"), (Batches{{"b2", bytes_of("b2")}}));
  ASSERT_TRUE(store->acknowledge_chat_update("c", "b2").has_value());
  EXPECT_FALSE(*store->has_pending_chat_updates("c"));
}

TEST(ChatOutbox, InitializeSeedsOnceButSignalsWheneverGivenUpdates) {
  TempDir dir;
  auto store = open_store(dir.db());
  auto rx = store->subscribe_outbox();
  ASSERT_TRUE(store->initialize_chat_outbox("e", {}).has_value());
  EXPECT_TRUE(*store->chat_outbox_initialized("e"));
  EXPECT_FALSE(rx.has_changed());
  ASSERT_TRUE(store->initialize_chat_outbox("c", {bytes_of("u1"), bytes_of("u2")}).has_value());
  auto rows = *store->pending_chat_updates("c");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].second, bytes_of("u2"));
  for (const auto& [id, _] : rows) {
    auto uuid = base::Uuid::parse(id);
    ASSERT_TRUE(uuid);
    EXPECT_EQ(uuid->version(), 4);
    EXPECT_EQ(uuid->to_string(), id);
  }
  EXPECT_EQ(rx.get_and_update(), 1u);
  (void)store->take_outbox_changes();
  ASSERT_TRUE(store->initialize_chat_outbox("c", {bytes_of("u3")}).has_value());
  EXPECT_EQ(store->pending_chat_updates("c")->size(), 2u);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(store->take_outbox_changes(), (std::set<std::string>{"c"}));
}

TEST(ChatOutbox, FailedEnqueueMakesTheNextSaveClearTheInitializedMark) {
  TempDir dir;
  auto store = open_store(dir.db());
  ASSERT_TRUE(store->initialize_chat_outbox("a", {}).has_value());
  ASSERT_TRUE(store->initialize_chat_outbox("b", {}).has_value());
  {
    auto db = side(dir.db());
    exec(db, "CREATE TRIGGER refuse BEFORE INSERT ON chat_outbox WHEN NEW.doc_id='a' "
             "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  }
  auto failed = store->enqueue_chat_update("a", "x", bytes_of("lost"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "sqlite: disk says no");
  EXPECT_TRUE(*store->chat_outbox_initialized("a"));
  ASSERT_TRUE(store->save_snapshot("b", bytes_of("s")).has_value());
  EXPECT_TRUE(*store->chat_outbox_initialized("b"));
  ASSERT_TRUE(store->save_snapshot("a", bytes_of("s")).has_value());
  EXPECT_FALSE(*store->chat_outbox_initialized("a"));
  // Every later save of "a" clears it again.
  ASSERT_TRUE(store->initialize_chat_outbox("a", {}).has_value());
  ASSERT_TRUE(store->save_snapshot("a", bytes_of("s2")).has_value());
  EXPECT_FALSE(*store->chat_outbox_initialized("a"));
}

TEST(ChatInbox, OrdinalsGrowAcrossKeysAndRetireStopsAtTheOrdinal) {
  TempDir dir;
  auto store = open_store(dir.db());
  EXPECT_EQ(*store->pending_chat_inbox("c"), (std::pair<std::vector<Bytes>, std::int64_t>{{}, 0}));
  const auto o1 = *store->journal_chat_inbox("c", bytes_of("1"));
  const auto o2 = *store->journal_chat_inbox("c#parked", bytes_of("p"));
  const auto o3 = *store->journal_chat_inbox("c", bytes_of("2"));
  EXPECT_LT(o1, o2);
  EXPECT_LT(o2, o3);
  auto [rows, last] = *store->pending_chat_inbox("c");
  EXPECT_EQ(rows, (std::vector<Bytes>{bytes_of("1"), bytes_of("2")}));
  EXPECT_EQ(last, o3);
  const auto o4 = *store->journal_chat_inbox("c", bytes_of("3"));
  ASSERT_TRUE(store->retire_chat_inbox("c", last).has_value());
  EXPECT_EQ(*store->pending_chat_inbox("c"), (std::pair<std::vector<Bytes>, std::int64_t>{{bytes_of("3")}, o4}));
  EXPECT_EQ(store->pending_chat_inbox("c#parked")->first, (std::vector<Bytes>{bytes_of("p")}));
  ASSERT_TRUE(store->retire_chat_inbox("c", o4).has_value());
  EXPECT_GT(*store->journal_chat_inbox("d", bytes_of("x")), o4);
}

TEST(ProcessedLedger, MarkFromEightThreadsAnswersTrueOnce) {
  TempDir dir;
  auto store = open_store(dir.db());
  std::atomic<int> added{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = store->mark_processed("cmd-1");
      if (!r) ++failed;
      else if (*r) ++added;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(added.load(), 1);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_TRUE(*store->is_processed("cmd-1"));
  EXPECT_FALSE(*store->is_processed("cmd-2"));
  auto rows = *store->processed_commands();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_GT(rows[0].second, 1'600'000'000'000);
}

TEST(ProcessedLedger, ImportAddsOnlyNewIdsAndKeepsTheirTimes) {
  TempDir dir;
  auto store = open_store(dir.db());
  EXPECT_EQ(*store->import_processed_commands({}), 0u);
  ASSERT_TRUE(*store->mark_processed("old"));
  const auto first = (*store->processed_commands())[0].second;
  EXPECT_EQ(*store->import_processed_commands({{"new", 5}, {"old", 1}}), 1u);
  auto rows = *store->processed_commands();
  std::map<std::string, std::int64_t> by_id(rows.begin(), rows.end());
  EXPECT_EQ(by_id["new"], 5);
  EXPECT_EQ(by_id["old"], first);
  EXPECT_FALSE(*store->mark_processed("new"));
}

TEST(SyncJobs, VersionsComeFromOneClockAndStaleCompletionsKeepTheJob) {
  TempDir dir;
  auto store = open_store(dir.db());
  auto rx = store->subscribe_jobs();
  ASSERT_TRUE(store->schedule_sync_job("c", "wake").has_value());
  EXPECT_EQ(*store->sync_job_version("c", "wake"), 1);
  EXPECT_TRUE(rx.has_changed());
  (void)rx.get_and_update();
  ASSERT_TRUE(store->schedule_sync_job("c", "wake").has_value());
  EXPECT_EQ(*store->sync_job_version("c", "wake"), 2);
  (void)rx.get_and_update();
  ASSERT_TRUE(store->complete_sync_job("c", "wake", 1).has_value());
  EXPECT_EQ(*store->sync_job_version("c", "wake"), 2);
  EXPECT_FALSE(rx.has_changed());
  ASSERT_TRUE(store->complete_sync_job("c", "wake", 2).has_value());
  EXPECT_EQ(*store->sync_job_version("c", "wake"), std::nullopt);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(*store->sync_work_counts(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

TEST(SyncJobs, ListingsPageByIdAndCapAtSixtyFour) {
  TempDir dir;
  auto store = open_store(dir.db());
  for (int i = 0; i < 100; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "c%03d", i);
    ASSERT_TRUE(store->schedule_sync_job(id, "recovery").has_value());
  }
  auto page = *store->pending_sync_jobs("recovery", "", 1000);
  ASSERT_EQ(page.size(), 64u);
  EXPECT_EQ(page.front(), "c000");
  auto next = *store->pending_sync_jobs("recovery", page.back(), 1000);
  ASSERT_EQ(next.size(), 36u);
  EXPECT_EQ(next.front(), "c064");
  EXPECT_TRUE(store->pending_sync_jobs("wake", "", 10)->empty());

  // Documents with sync work: outbox rows and wake jobs, each once.
  ASSERT_TRUE(store->enqueue_chat_update("b", "b1", bytes_of("u")).has_value());
  ASSERT_TRUE(store->schedule_sync_job("b", "wake").has_value());
  ASSERT_TRUE(store->schedule_sync_job("a", "wake").has_value());
  ASSERT_TRUE(store->schedule_sync_job("r", "remote-wake").has_value());
  EXPECT_EQ(*store->pending_sync_docs("", 1000), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*store->pending_sync_docs("a", 1), (std::vector<std::string>{"b"}));
  EXPECT_EQ(*store->sync_work_counts(), (std::pair<std::uint64_t, std::uint64_t>{1, 103}));
}

TEST(SyncJobs, ReconcileWalkWakesPagesAndIgnoresStalePages) {
  TempDir dir;
  auto store = open_store(dir.db());
  auto db = side(dir.db());
  // No walk: nothing changes, not even the clock.
  ASSERT_TRUE(store->reconcile_page(1, {"a"}).has_value());
  EXPECT_EQ(count(db, "SELECT value FROM sync_job_clock"), 0);
  ASSERT_TRUE(store->schedule_sync_job("*", "reconcile").has_value());
  auto progress = *store->reconciliation_progress();
  ASSERT_TRUE(progress);
  EXPECT_EQ(*progress, (std::pair<std::int64_t, std::string>{1, ""}));
  ASSERT_TRUE(store->schedule_sync_job("b", "wake").has_value());
  exec(db, "UPDATE chat_sync_jobs SET cursor='kept' WHERE doc_id='b'");
  ASSERT_TRUE(store->reconcile_page(1, {"a", "b", "c"}).has_value());
  for (const char* doc : {"a", "b", "c"}) EXPECT_EQ(*store->sync_job_version(doc, "wake"), 3) << doc;
  EXPECT_EQ(count(db, "SELECT cursor='kept' FROM chat_sync_jobs WHERE doc_id='b'"), 1);
  EXPECT_EQ(**store->reconciliation_progress(), (std::pair<std::int64_t, std::string>{1, "c"}));

  // A new schedule restarts the walk; a page prepared for the old one is dropped.
  ASSERT_TRUE(store->schedule_sync_job("*", "reconcile").has_value());
  EXPECT_EQ(**store->reconciliation_progress(), (std::pair<std::int64_t, std::string>{4, ""}));
  const auto clock = count(db, "SELECT value FROM sync_job_clock");
  auto rx = store->subscribe_jobs();
  ASSERT_TRUE(store->reconcile_page(1, {"d"}).has_value());
  EXPECT_EQ(count(db, "SELECT value FROM sync_job_clock"), clock);
  EXPECT_EQ(*store->sync_job_version("d", "wake"), std::nullopt);
  EXPECT_FALSE(rx.has_changed());
  ASSERT_TRUE(store->reconcile_page(4, {}).has_value());
  EXPECT_EQ(*store->reconciliation_progress(), std::nullopt);
  EXPECT_TRUE(rx.has_changed());
}

}  // namespace
}  // namespace quarn::store
