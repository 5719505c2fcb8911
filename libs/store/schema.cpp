// Schema migrations, the log checkpoint and the helpers every part of the
// store shares.
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "store/internal/common.h"
#include "store/recovery.h"

namespace quarn::store::internal {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto lg = quarn::log::logger("quarn::store");
  return lg;
}

std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

StoreError sql_error(const SqliteError& err) {
  recovery::note_corruption(err);
  return StoreError{StoreError::Kind::Sqlite, err.code, err.text, {}};
}

std::filesystem::path wal_path(const std::filesystem::path& db) {
  std::filesystem::path p = db;
  p += "-wal";
  return p;
}

namespace {

constexpr std::string_view kAddColumnIfMissing = "ADD COLUMN IF MISSING ";

// Versions 1 to 13, in order. A migration is either a batch of statements or
// one "ADD COLUMN IF MISSING <table> <column> <declaration>".
constexpr std::array<std::string_view, 13> kMigrations = {
    // 1
    "CREATE TABLE snapshots (doc_id TEXT PRIMARY KEY, bytes BLOB NOT NULL, saved_at INTEGER NOT NULL) STRICT;"
    "CREATE TABLE processed_commands (command_id TEXT PRIMARY KEY, processed_at INTEGER NOT NULL) STRICT;",
    // 2
    "ALTER TABLE snapshots ADD COLUMN cursor INTEGER;"
    "ALTER TABLE snapshots ADD COLUMN epoch INTEGER;",
    // 3
    "CREATE TABLE chat_outbox (ordinal INTEGER PRIMARY KEY AUTOINCREMENT, doc_id TEXT NOT NULL, "
    "batch_id TEXT NOT NULL UNIQUE, bytes BLOB NOT NULL, needs_checkpoint INTEGER NOT NULL DEFAULT 0) STRICT;"
    "CREATE INDEX chat_outbox_doc ON chat_outbox(doc_id,ordinal);"
    "CREATE TABLE chat_outbox_initialized (doc_id TEXT PRIMARY KEY) STRICT;",
    // 4
    "ALTER TABLE snapshots ADD COLUMN cursor_verified INTEGER NOT NULL DEFAULT 0;",
    // 5
    "CREATE TABLE chat_sync_jobs (doc_id TEXT NOT NULL, kind TEXT NOT NULL, version INTEGER NOT NULL DEFAULT 1, "
    "PRIMARY KEY(doc_id, kind)) STRICT;"
    "CREATE TABLE sync_job_clock (id INTEGER PRIMARY KEY CHECK(id=1), value INTEGER NOT NULL) STRICT;"
    "INSERT INTO sync_job_clock VALUES (1,0);",
    // 6
    "ALTER TABLE chat_sync_jobs ADD COLUMN cursor TEXT NOT NULL DEFAULT '';",
    // 7
    "CREATE TABLE IF NOT EXISTS chat_inbox (ordinal INTEGER PRIMARY KEY AUTOINCREMENT, doc_id TEXT NOT NULL, "
    "bytes BLOB NOT NULL) STRICT;"
    "CREATE INDEX IF NOT EXISTS chat_inbox_doc ON chat_inbox(doc_id,ordinal);",
    // 8
    "CREATE TABLE IF NOT EXISTS held_sends (ordinal INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, "
    "chat_id TEXT NOT NULL, payload TEXT NOT NULL, created_at INTEGER NOT NULL, failure TEXT) STRICT;"
    "CREATE INDEX IF NOT EXISTS held_sends_chat ON held_sends(chat_id,ordinal);"
    "CREATE TABLE IF NOT EXISTS chat_inbox (ordinal INTEGER PRIMARY KEY AUTOINCREMENT, doc_id TEXT NOT NULL, "
    "bytes BLOB NOT NULL) STRICT;"
    "CREATE INDEX IF NOT EXISTS chat_inbox_doc ON chat_inbox(doc_id,ordinal);",
    // 9
    "CREATE TABLE IF NOT EXISTS snapshot_deltas (ordinal INTEGER PRIMARY KEY AUTOINCREMENT, doc_id TEXT NOT NULL, "
    "bytes BLOB NOT NULL, cursor INTEGER NOT NULL) STRICT;"
    "CREATE INDEX IF NOT EXISTS snapshot_deltas_doc ON snapshot_deltas(doc_id,ordinal);",
    // 10
    "ADD COLUMN IF MISSING snapshot_deltas base_saved_at INTEGER NOT NULL DEFAULT 0",
    // 11
    "ADD COLUMN IF MISSING snapshot_deltas seq INTEGER NOT NULL DEFAULT 0",
    // 12
    "CREATE TABLE IF NOT EXISTS row_deltas (ordinal INTEGER PRIMARY KEY AUTOINCREMENT, doc_id TEXT NOT NULL, "
    "bytes BLOB NOT NULL, base_saved_at INTEGER NOT NULL, seq INTEGER NOT NULL) STRICT;"
    "CREATE INDEX IF NOT EXISTS row_deltas_doc ON row_deltas(doc_id,ordinal);",
    // 13
    "ALTER TABLE processed_commands ADD COLUMN outcome_status TEXT;"
    "ALTER TABLE processed_commands ADD COLUMN outcome_resolution TEXT;",
};

std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

StoreResult<void> add_column_if_missing(Connection& db, std::string_view migration) {
  const std::string_view rest = migration.substr(kAddColumnIfMissing.size());
  const auto first = rest.find(' ');
  const auto second = first == std::string_view::npos ? first : rest.find(' ', first + 1);
  if (second == std::string_view::npos) {
    // The table above is fixed at build time: a malformed entry is a bug.
    std::fprintf(stderr, "internal error: entered unreachable code: malformed migration: %.*s\n",
                 static_cast<int>(migration.size()), migration.data());
    std::abort();
  }
  const std::string_view table = rest.substr(0, first);
  const std::string_view column = rest.substr(first + 1, second - first - 1);
  const std::string_view declaration = rest.substr(second + 1);

  QUARN_SQL(auto info, db.prepare("PRAGMA table_info(" + quote_ident(table) + ")"));
  bool present = false;
  for (;;) {
    QUARN_SQL(const bool row, info.step());
    if (!row) break;
    if (info.column_text(1) == column) present = true;
  }
  if (present) return {};
  std::string sql = "ALTER TABLE " + quote_ident(table) + " ADD COLUMN ";
  sql.append(column);
  sql += ' ';
  sql.append(declaration);
  QUARN_SQL_TRY(db.exec(sql));
  return {};
}

}  // namespace

StoreResult<void> migrate(Connection& db, int target) {
  QUARN_SQL_TRY(db.exec("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, "
                        "applied_at INTEGER NOT NULL) STRICT"));
  QUARN_SQL(auto current, db.query_int("SELECT COALESCE(MAX(version), 0) FROM schema_migrations"));
  const std::int64_t have = current.value_or(0);
  for (int version = 1; version <= target && version <= static_cast<int>(kMigrations.size()); ++version) {
    if (version <= have) continue;
    const std::string_view migration = kMigrations[static_cast<std::size_t>(version - 1)];
    QUARN_SQL(auto tx, Transaction::begin(db));
    if (migration.starts_with(kAddColumnIfMissing)) {
      QUARN_TRY(add_column_if_missing(db, migration));
    } else {
      QUARN_SQL_TRY(db.exec(std::string(migration)));
    }
    QUARN_SQL(auto record, db.prepare("INSERT INTO schema_migrations (version, applied_at) VALUES (?1, ?2)"));
    record.bind(1, static_cast<std::int64_t>(version));
    record.bind(2, now_ms());
    QUARN_SQL_TRY(record.run());
    QUARN_SQL_TRY(tx.commit());
  }
  return {};
}

namespace {
std::uint64_t file_size_or_zero(const std::filesystem::path& p) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}
}  // namespace

void checkpoint_truncate(Connection& db, const std::filesystem::path& path, std::string_view reason) {
  const auto wal = wal_path(path);
  const std::uint64_t before = file_size_or_zero(wal);
  auto st = db.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  std::optional<SqliteError> failed;
  std::int64_t busy = 0, frames = 0;
  if (!st) {
    failed = st.error();
  } else {
    auto row = st->step();
    if (!row) {
      failed = row.error();
    } else if (*row) {
      busy = st->column_int64(0);
      frames = st->column_int64(1);
    }
  }
  if (failed) {
    recovery::note_corruption(*failed);
    log()->warn(quarn::log::event("docs store: WAL checkpoint failed",
                                  {{"reason", reason}, {"err", failed->text}}));
    return;
  }
  if (busy != 0) {
    log()->warn(quarn::log::event("docs store: WAL checkpoint busy (another connection is active); left for later",
                                  {{"reason", reason}, {"frames", frames}, {"wal_bytes", before}}));
    return;
  }
  if (before == 0) return;
  log()->info(quarn::log::event("docs store: WAL checkpointed and truncated",
                                {{"reason", reason},
                                 {"frames", frames},
                                 {"wal_bytes_before", before},
                                 {"wal_bytes_after", file_size_or_zero(wal)}}));
}

}  // namespace quarn::store::internal
