// The damage check at open, quarantine of a damaged file and the salvage of
// its readable rows, on real files with real damage.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "store/internal/common.h"
#include "store/recovery.h"
#include "test_support.h"

namespace quarn::store {
namespace {

namespace fs = std::filesystem;
using testing::count;
using testing::exec;
using testing::open_store;
using testing::side;
using testing::TempDir;

std::vector<std::int64_t> leaf_pages(const fs::path& db, const std::string& table) {
  auto c = side(db);
  auto st = c.prepare("SELECT pageno FROM dbstat WHERE name=?1 AND pagetype='leaf' ORDER BY pageno");
  EXPECT_TRUE(st.has_value());
  st->bind(1, table);
  std::vector<std::int64_t> out;
  while (*st->step()) out.push_back(st->column_int64(0));
  return out;
}

// Overwrites one page of the file with junk.
void junk_page(const fs::path& db, std::int64_t pageno, std::int64_t page_size = 4096) {
  const int fd = ::open(db.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::vector<char> junk(static_cast<std::size_t>(page_size));
  for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>(0xA5 ^ (i * 31));
  ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), (pageno - 1) * page_size), page_size);
  ::fsync(fd);
  ::close(fd);
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(StoreRecovery, JunkPageWithMarkerRebuildsAndKeepsReadableRows) {
  TempDir dir;
  {
    auto store = open_store(dir.db());
    for (int i = 0; i < 60; ++i)
      ASSERT_TRUE(store->journal_chat_inbox("c", Bytes(1000, static_cast<std::uint8_t>(i))).has_value());
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(store->mark_processed("cmd-" + std::to_string(i)).has_value());
    ASSERT_TRUE(store->schedule_sync_job("c", "wake").has_value());
  }
  const auto leaves = leaf_pages(dir.db(), "chat_inbox");
  ASSERT_GE(leaves.size(), 10u);
  junk_page(dir.db(), leaves[leaves.size() / 2]);
  // Older quarantined copies: only the three newest stamps stay afterwards.
  for (const char* name : {"docs-corrupt-1.sqlite3", "docs-corrupt-1.sqlite3-wal", "docs-corrupt-2.sqlite3",
                           "docs-corrupt-2.sqlite3-shm", "docs-corrupt-3.sqlite3", "docs-corrupt-4.sqlite3",
                           "docs-corrupt-.sqlite3", "docs-corrupt-a1.sqlite3", "docs-corrupt-+.sqlite3"})
    touch(dir.path() / name);
  recovery::request_check(dir.db());
  ASSERT_TRUE(fs::exists(recovery::marker_path(dir.db())));

  testing::CapturedLog log;
  auto store = open_store(dir.db());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->rebuild_report());
  const auto& report = *store->rebuild_report();
  EXPECT_EQ(report.salvage.damaged_tables, (std::vector<std::string>{"chat_inbox"}));
  const std::string kept = report.kept_at.filename().string();
  EXPECT_TRUE(kept.starts_with("docs-corrupt-") && kept.ends_with(".sqlite3")) << kept;
  EXPECT_EQ(log.with("docs store: damaged; rebuilding it reason=").size(), 1u);
  auto rebuilt = log.with("docs store: rebuilt; what wasn't readable comes back from the rooms");
  ASSERT_EQ(rebuilt.size(), 1u);
  EXPECT_NE(rebuilt[0].find("damaged_tables=\"[\\\"chat_inbox\\\"]\""), std::string::npos) << rebuilt[0];

  // Every row of the sound tables, and the inbox rows on both sides of the
  // junk page (the second pass reads from the back).
  EXPECT_EQ(store->processed_commands()->size(), 200u);
  EXPECT_EQ(*store->sync_job_version("c", "wake"), 1);
  ASSERT_TRUE(store->schedule_sync_job("d", "wake").has_value());
  EXPECT_EQ(*store->sync_job_version("d", "wake"), 2);  // the clock resumes above salvaged jobs
  const auto inbox = store->pending_chat_inbox("c")->first.size();
  EXPECT_GE(inbox, 54u);
  EXPECT_LT(inbox, 60u);
  EXPECT_EQ(report.salvage.salvaged_rows, 200u + 1u + inbox);  // the fresh file has its clock row
  EXPECT_FALSE(fs::exists(recovery::marker_path(dir.db())));

  // The two oldest copies went with their companions; names that carry no
  // stamp are never touched.
  std::vector<std::string> expected{"docs-corrupt-+.sqlite3", "docs-corrupt-.sqlite3", "docs-corrupt-3.sqlite3",
                                    "docs-corrupt-4.sqlite3", kept, "docs-corrupt-a1.sqlite3", "docs.sqlite3"};
  std::sort(expected.begin(), expected.end());
  auto names = names_in(dir.path());
  std::erase_if(names, [](const std::string& n) { return n.ends_with("-wal") || n.ends_with("-shm"); });
  EXPECT_EQ(names, expected);
  for (const char* gone : {"docs-corrupt-1.sqlite3-wal", "docs-corrupt-2.sqlite3-shm"})
    EXPECT_FALSE(fs::exists(dir.path() / gone)) << gone;
}

TEST(StoreRecovery, DamageCheckOutcomes) {
  TempDir dir;
  testing::CapturedLog log;
  // Not a database at all.
  std::ofstream(dir.db()) << std::string(8192, 'z');
  EXPECT_EQ(recovery::damage(dir.db()), "file is not a database");
  // A sound file with a marker: used unchanged, marker removed.
  fs::remove(dir.db());
  { auto store = open_store(dir.db()); }
  recovery::request_check(dir.db());
  std::ifstream marker(recovery::marker_path(dir.db()), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(marker)), {});
  EXPECT_EQ(text, "corruption reported while running\n");
  EXPECT_EQ(recovery::damage(dir.db()), std::nullopt);
  EXPECT_FALSE(fs::exists(recovery::marker_path(dir.db())));

  // Past 1 GiB the quick check is skipped unless a check was asked for.
  const fs::path big = dir.path() / "big.sqlite3";
  { std::ofstream(big) << ""; }
  fs::resize_file(big, 1'073'741'824);
  EXPECT_EQ(recovery::damage(big), "file is not a database");
  fs::resize_file(big, 1'073'741'825);
  EXPECT_EQ(recovery::damage(big), std::nullopt);
  EXPECT_EQ(log.with("docs store: too large to check at open; skipped size=1073741825").size(), 1u);
  recovery::request_check(big);
  EXPECT_EQ(recovery::damage(big), "file is not a database");
  EXPECT_TRUE(fs::exists(recovery::marker_path(big)));
}

TEST(StoreRecovery, QuarantineMovesCompanionsThatExistAndPrunesByStamp) {
  TempDir dir;
  touch(dir.db());
  touch(fs::path(dir.db()) += "-wal");
  for (const char* name : {"docs-corrupt-+5.sqlite3", "docs-corrupt-9.sqlite3", "docs-corrupt-7.sqlite3",
                           "docs-corrupt-7.sqlite3-wal", "docs-corrupt-18446744073709551616.sqlite3"})
    touch(dir.path() / name);
  recovery::request_check(dir.db());
  auto moved = recovery::quarantine(dir.db());
  ASSERT_TRUE(moved.has_value());
  EXPECT_TRUE(fs::exists(*moved));
  EXPECT_TRUE(fs::exists(fs::path(*moved) += "-wal"));
  EXPECT_FALSE(fs::exists(fs::path(*moved) += "-shm"));
  EXPECT_FALSE(fs::exists(dir.db()));
  EXPECT_FALSE(fs::exists(recovery::marker_path(dir.db())));
  // Kept: the new one, 9 and 7; "+5" counts as 5 and goes; an overflowing
  // stamp is not a stamp and stays.
  EXPECT_TRUE(fs::exists(dir.path() / "docs-corrupt-9.sqlite3"));
  EXPECT_TRUE(fs::exists(dir.path() / "docs-corrupt-7.sqlite3-wal"));
  EXPECT_FALSE(fs::exists(dir.path() / "docs-corrupt-+5.sqlite3"));
  EXPECT_TRUE(fs::exists(dir.path() / "docs-corrupt-18446744073709551616.sqlite3"));
}

TEST(StoreRecovery, SalvageSkipsForeignTablesAndCountsOnlyAddedRows) {
  TempDir dir;
  const fs::path old = dir.path() / "old.sqlite3";
  {
    auto db = side(old);
    exec(db, "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL)");
    exec(db, "INSERT INTO schema_migrations VALUES (1, 1)");
    exec(db, "CREATE TABLE gone (x INTEGER)");
    exec(db, "INSERT INTO gone VALUES (1)");
    exec(db, "CREATE TABLE processed_commands (command_id TEXT PRIMARY KEY, processed_at INTEGER, extra TEXT)");
    exec(db, "INSERT INTO processed_commands VALUES ('a', 1, 'x'), ('b', 2, 'y')");
  }
  auto store = open_store(dir.db());
  ASSERT_TRUE(store->import_processed_commands({{"a", 9}}).has_value());
  auto fresh = side(dir.db());
  const auto report = recovery::salvage(old, fresh);
  EXPECT_EQ(report, (SalvageReport{1, {}}));
  EXPECT_EQ(count(fresh, "SELECT processed_at FROM processed_commands WHERE command_id='a'"), 9);
  EXPECT_EQ(recovery::salvage(dir.path() / "missing.sqlite3", fresh), (SalvageReport{0, {"(unreadable)"}}));
  std::ofstream(dir.path() / "junk.sqlite3") << std::string(4096, 'q');
  EXPECT_EQ(recovery::salvage(dir.path() / "junk.sqlite3", fresh), (SalvageReport{0, {"(schema)"}}));
}

TEST(StoreRecovery, UnreadableFileOpensEmptyWithReport) {
  TempDir dir;
  std::ofstream(dir.db()) << std::string(10000, 'z');
  testing::CapturedLog log;
  auto store = open_store(dir.db());
  ASSERT_TRUE(store && store->rebuild_report());
  EXPECT_EQ(store->rebuild_report()->reason, "file is not a database");
  EXPECT_EQ(store->rebuild_report()->salvage, (SalvageReport{0, {"(schema)"}}));
  EXPECT_EQ(*store->sync_work_counts(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

}  // namespace
}  // namespace quarn::store
