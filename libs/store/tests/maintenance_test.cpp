// The sleep flush, the checkpoint that finds a reader in the way, and the
// VACUUM of a file that is mostly free pages.
#include <gtest/gtest.h>

#include "test_support.h"

namespace quarn::store {
namespace {

using testing::count;
using testing::exec;
using testing::open_store;
using testing::side;
using testing::TempDir;

TEST(StoreMaintenance, FlushForSleepEmptiesTheLog) {
  TempDir dir;
  auto store = open_store(dir.db());
  ASSERT_TRUE(store->save_snapshot("c", Bytes(100'000, 3)).has_value());
  const auto wal = std::filesystem::path(dir.db()) += "-wal";
  EXPECT_GT(std::filesystem::file_size(wal), 0u);
  testing::CapturedLog log;
  EXPECT_TRUE(store->flush_for_sleep());
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
  EXPECT_EQ(log.with("docs store: WAL checkpointed and truncated reason=sleep").size(), 1u);
  // An empty log flushes quietly.
  EXPECT_TRUE(store->flush_for_sleep());
  EXPECT_EQ(log.with("docs store: WAL checkpointed").size(), 1u);
}

TEST(StoreMaintenance, OpenLeavesABusyLogForLater) {
  TempDir dir;
  auto first = open_store(dir.db());
  ASSERT_TRUE(first->save_snapshot("c", Bytes(50'000, 3)).has_value());
  auto reader = side(dir.db());
  exec(reader, "BEGIN");
  EXPECT_EQ(count(reader, "SELECT count(*) FROM snapshots"), 1);
  testing::CapturedLog log;
  auto second = open_store(dir.db());
  ASSERT_TRUE(second);
  EXPECT_EQ(log.with("docs store: WAL checkpoint busy (another connection is active); left for later reason=open")
                .size(),
            1u);
  exec(reader, "COMMIT");
}

TEST(StoreMaintenance, ReclaimVacuumsOnlyPastBothThresholds) {
  TempDir dir;
  auto store = open_store(dir.db());
  const Bytes mib(1 << 20, 9);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(store->journal_chat_inbox("keep", mib).has_value());
  std::int64_t last = 0;
  for (int i = 0; i < 10; ++i) last = *store->journal_chat_inbox("drop", mib);
  ASSERT_TRUE(store->retire_chat_inbox("drop", last).has_value());
  testing::CapturedLog log;
  // 10 MiB free of 30: a third of the pages but under 32 MiB.
  store->reclaim_free_space();
  EXPECT_TRUE(log.with("docs store: reclaimed").empty());
  for (int i = 0; i < 40; ++i) last = *store->journal_chat_inbox("drop", mib);
  ASSERT_TRUE(store->retire_chat_inbox("drop", last).has_value());
  const auto before = std::filesystem::file_size(dir.db());
  store->reclaim_free_space();
  auto lines = log.with("docs store: reclaimed free pages with VACUUM bytes_before=");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(std::filesystem::file_size(dir.db()), before);
  EXPECT_EQ(log.with("docs store: WAL checkpointed and truncated reason=vacuum").size(), 1u);
  EXPECT_EQ(store->pending_chat_inbox("keep")->first.size(), 20u);
  auto db = side(dir.db());
  EXPECT_EQ(count(db, "SELECT count(*) FROM chat_inbox"), 20);
}

}  // namespace
}  // namespace quarn::store
