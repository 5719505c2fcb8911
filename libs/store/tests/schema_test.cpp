// Opening, the schema and its migrations, whole-document deletion and the
// corruption flag.
#include <gtest/gtest.h>

#include "store/internal/common.h"
#include "store/recovery.h"
#include "test_support.h"

namespace quarn::store {
namespace {

using testing::count;
using testing::exec;
using testing::open_store;
using testing::side;
using testing::TempDir;

std::vector<std::string> columns(internal::Connection& db, const std::string& table) {
  std::vector<std::string> out;
  auto st = db.prepare("PRAGMA table_info(\"" + table + "\")");
  EXPECT_TRUE(st.has_value());
  while (st && *st->step()) out.push_back(st->column_text(1));
  return out;
}

TEST(StoreOpen, FreshFolderGetsWalFileWithThirteenMigrationsAndStrictTables) {
  TempDir dir;
  auto store = open_store(dir.db());
  ASSERT_TRUE(store);
  EXPECT_TRUE(std::filesystem::exists(dir.db()));
  auto db = side(dir.db());
  auto mode = db.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && *mode->step());
  EXPECT_EQ(mode->column_text(0), "wal");
  EXPECT_EQ(count(db, "SELECT count(*) FROM schema_migrations"), 13);
  EXPECT_EQ(count(db, "SELECT count(*) FROM schema_migrations WHERE applied_at > 0"), 13);
  EXPECT_EQ(count(db, "SELECT group_concat(version) = '1,2,3,4,5,6,7,8,9,10,11,12,13' FROM "
                      "(SELECT version FROM schema_migrations ORDER BY version)"),
            1);
  // Every table of the store is STRICT.
  EXPECT_EQ(count(db, "SELECT count(*) FROM pragma_table_list WHERE schema='main' AND name NOT LIKE 'sqlite_%'"), 11);
  EXPECT_EQ(count(db, "SELECT count(*) FROM pragma_table_list WHERE schema='main' AND name NOT LIKE 'sqlite_%' "
                      "AND strict=0"),
            0);
  EXPECT_EQ(columns(db, "snapshot_deltas"),
            (std::vector<std::string>{"ordinal", "doc_id", "bytes", "cursor", "base_saved_at", "seq"}));
  EXPECT_EQ(columns(db, "snapshots"),
            (std::vector<std::string>{"doc_id", "bytes", "saved_at", "cursor", "epoch", "cursor_verified"}));
  EXPECT_EQ(columns(db, "processed_commands"),
            (std::vector<std::string>{"command_id", "processed_at", "outcome_status", "outcome_resolution"}));
  EXPECT_EQ(count(db, "SELECT value FROM sync_job_clock WHERE id=1"), 0);
}

// A file of version 12 keeps its ledger rows readable; an outcome kept
// afterwards survives a reopen of the file.
TEST(StoreOpen, VersionTwelveLedgerGetsOutcomesThatSurviveAReopen) {
  TempDir dir;
  {
    auto db = side(dir.db());
    ASSERT_TRUE(internal::migrate(db, 12).has_value());
    exec(db, "INSERT INTO processed_commands (command_id, processed_at) VALUES ('old', 3)");
  }
  {
    auto store = open_store(dir.db());
    ASSERT_TRUE(store);
    EXPECT_TRUE(*store->is_processed("old"));
    EXPECT_EQ(*store->kept_outcome("old"), std::nullopt);
    ASSERT_TRUE(store->keep_outcome("old", LedgerOutcome{"applied", std::nullopt}).has_value());
    // No ledger row yet: keeping the outcome takes the command up too.
    ASSERT_TRUE(store->keep_outcome("new", LedgerOutcome{"rejected", "no pending input request"}).has_value());
    ASSERT_TRUE(store->keep_outcome("new", LedgerOutcome{"rejected", "second word"}).has_value());
    EXPECT_EQ(*store->kept_outcome("missing"), std::nullopt);
  }
  auto store = open_store(dir.db());
  ASSERT_TRUE(store);
  EXPECT_EQ(*store->kept_outcome("old"), (std::optional<LedgerOutcome>(LedgerOutcome{"applied", std::nullopt})));
  EXPECT_EQ(*store->kept_outcome("new"), (std::optional<LedgerOutcome>(LedgerOutcome{"rejected", "second word"})));
  EXPECT_TRUE(*store->is_processed("new"));
  EXPECT_FALSE(*store->mark_processed("new"));
  auto db = side(dir.db());
  EXPECT_EQ(count(db, "SELECT processed_at FROM processed_commands WHERE command_id='old'"), 3);
  EXPECT_EQ(count(db, "SELECT MAX(version) FROM schema_migrations"), 13);
}

TEST(StoreOpen, VersionNineWithBaseSavedAtGetsTenAndElevenThenReopenAppliesNothing) {
  TempDir dir;
  {
    auto db = side(dir.db());
    ASSERT_TRUE(internal::migrate(db, 9).has_value());
    exec(db, "ALTER TABLE snapshot_deltas ADD COLUMN base_saved_at INTEGER NOT NULL DEFAULT 0");
    exec(db, "UPDATE schema_migrations SET applied_at = 7");
  }
  {
    auto store = open_store(dir.db());
    ASSERT_TRUE(store);
  }
  auto db = side(dir.db());
  EXPECT_EQ(count(db, "SELECT count(*) FROM schema_migrations"), 13);
  EXPECT_EQ(count(db, "SELECT count(*) FROM schema_migrations WHERE version IN (10, 11, 12) AND applied_at > 7"), 3);
  EXPECT_EQ(columns(db, "snapshot_deltas"),
            (std::vector<std::string>{"ordinal", "doc_id", "bytes", "cursor", "base_saved_at", "seq"}));
  exec(db, "UPDATE schema_migrations SET applied_at = 5");
  {
    auto store = open_store(dir.db());
    ASSERT_TRUE(store);
  }
  EXPECT_EQ(count(db, "SELECT count(*) FROM schema_migrations WHERE applied_at = 5"), 13);
}

TEST(StoreOpen, FailedMigrationKeepsEarlierVersionsAndRetriesOnNextOpen) {
  TempDir dir;
  {
    auto db = side(dir.db());
    ASSERT_TRUE(internal::migrate(db, 11).has_value());
    // Version 12 names an index row_deltas_doc; a table of that name blocks it.
    exec(db, "CREATE TABLE row_deltas_doc (x INTEGER)");
  }
  auto failed = DocsStore::open(dir.db());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, StoreError::Kind::Sqlite);
  EXPECT_TRUE(failed.error().message().starts_with("sqlite: ")) << failed.error().message();
  {
    auto db = side(dir.db());
    EXPECT_EQ(count(db, "SELECT MAX(version) FROM schema_migrations"), 11);
    EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE name='row_deltas'"), 0);
    exec(db, "DROP TABLE row_deltas_doc");
  }
  auto store = open_store(dir.db());
  ASSERT_TRUE(store);
  auto db = side(dir.db());
  EXPECT_EQ(count(db, "SELECT MAX(version) FROM schema_migrations"), 13);
}

TEST(StoreOpen, ReopenCheckpointsTheLogAtOpen) {
  TempDir dir;
  auto first = open_store(dir.db());
  ASSERT_TRUE(first->save_snapshot("c", Bytes(4096, 1)).has_value());
  testing::CapturedLog log;
  // A second open of the same file (as the local import does) folds the
  // log the first one left and migrates nothing.
  auto second = open_store(dir.db());
  ASSERT_TRUE(second);
  auto lines = log.with("docs store: WAL checkpointed and truncated reason=open frames=");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("wal_bytes_after=0"), std::string::npos) << lines[0];
  auto db = side(dir.db());
  EXPECT_EQ(count(db, "SELECT count(*) FROM schema_migrations"), 13);
  EXPECT_TRUE(*second->has_snapshot("c"));
}

TEST(StoreOpen, MissingFolderFailsWithSqliteError) {
  TempDir dir;
  auto r = DocsStore::open(dir.path() / "nope" / "docs.sqlite3");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "sqlite: unable to open database file");
}

TEST(StoreDelete, RemovesEverythingOfTheDocumentAndItsParkedRowsOnly) {
  TempDir dir;
  auto store = open_store(dir.db());
  for (std::string doc : {"c", "cx"}) {
    ASSERT_TRUE(store->save_snapshot(doc, testing::bytes_of("s")).has_value());
    ASSERT_TRUE(store->enqueue_chat_update(doc, doc + "-b1", testing::bytes_of("u")).has_value());
    ASSERT_TRUE(store->journal_chat_inbox(doc, testing::bytes_of("i")).has_value());
    ASSERT_TRUE(store->journal_chat_inbox(doc + "#parked", testing::bytes_of("p")).has_value());
    ASSERT_TRUE(store->schedule_sync_job(doc, "wake").has_value());
    ASSERT_TRUE(store->initialize_chat_outbox(doc, {}).has_value());
    ASSERT_TRUE(store->mark_processed(doc + "-cmd").has_value());
  }
  ASSERT_TRUE(store->delete_snapshot("c").has_value());
  auto db = side(dir.db());
  for (const char* table : {"snapshots", "chat_outbox", "chat_sync_jobs", "chat_outbox_initialized"}) {
    EXPECT_EQ(count(db, std::string("SELECT count(*) FROM ") + table + " WHERE doc_id='c'"), 0) << table;
    EXPECT_EQ(count(db, std::string("SELECT count(*) FROM ") + table + " WHERE doc_id='cx'"), 1) << table;
  }
  EXPECT_EQ(count(db, "SELECT count(*) FROM chat_inbox WHERE doc_id IN ('c', 'c#parked')"), 0);
  EXPECT_EQ(count(db, "SELECT count(*) FROM chat_inbox WHERE doc_id IN ('cx', 'cx#parked')"), 2);
  // The ledger is not the document's.
  EXPECT_EQ(*store->is_processed("c-cmd"), true);
  EXPECT_EQ(*store->has_snapshot("c"), false);
  EXPECT_EQ(*store->has_snapshot("cx"), true);
}

TEST(StoreCorruption, FirstCorruptErrorSetsTheFlagAndLogsOnce) {
  testing::CapturedLog log;
  const bool before = recovery::corruption_seen();
  recovery::note_corruption(internal::SqliteError{1, "SQL logic error"});
  EXPECT_EQ(recovery::corruption_seen(), before);
  recovery::note_corruption(internal::SqliteError{11, "database disk image is malformed"});
  recovery::note_corruption(internal::SqliteError{26, "file is not a database"});
  EXPECT_TRUE(recovery::corruption_seen());
  EXPECT_LE(log.with("docs store: the database reports corruption").size(), 1u);
  const auto err = internal::sql_error(internal::SqliteError{11, "database disk image is malformed"});
  EXPECT_EQ(err.message(), "sqlite: database disk image is malformed");
  EXPECT_TRUE(err.is_corruption());
  EXPECT_EQ(StoreError::io(std::make_error_code(std::errc::permission_denied)).message(),
            "io: Permission denied (os error 13)");
}

}  // namespace
}  // namespace quarn::store
