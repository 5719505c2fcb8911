// Opening the documents database, whole-document deletion, the chat outbox
// and inbox, the processed command ledger and the sync jobs.
#include "store/docs_store.h"

#include <sqlite3.h>

#include <algorithm>

#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "base/uuid.h"
#include "store/internal/common.h"

namespace quarn::store {

using internal::Connection;
using internal::sql_error;
using internal::Transaction;

namespace {

constexpr int kBusyMs = 5000;
constexpr std::int64_t kJournalSizeLimit = 67'108'864;
constexpr std::uint64_t kMaxListed = 64;

// Pragmas of a store connection; the log mode is set by the main one.
StoreResult<void> configure(Connection& db, bool main) {
  if (main) QUARN_SQL_TRY(db.exec("PRAGMA journal_mode=WAL"));
  // The main connection carries the ledger and the sync jobs, which others
  // act on once a call returns (a nudge is acknowledged, a command ran): its
  // commits wait for the disk. Snapshot traffic is redone from the rooms.
  QUARN_SQL_TRY(db.exec(main ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL"));
  QUARN_SQL_TRY(db.exec("PRAGMA journal_size_limit=" + std::to_string(kJournalSizeLimit)));
  QUARN_SQL_TRY(db.busy_timeout(kBusyMs));
  return {};
}

std::string debug_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : names[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace

std::string_view delta_stop_name(DeltaStop stop) {
  switch (stop) {
    case DeltaStop::Gap: return "Gap";
    case DeltaStop::Pending: return "Pending";
    case DeltaStop::Undecodable: return "Undecodable";
  }
  return "Gap";
}

DocsStore::DocsStore(std::filesystem::path path, Connection main, Connection snap,
                     std::optional<RebuildReport> rebuild)
    : main_(std::move(main)),
      snap_(std::move(snap)),
      path_(std::move(path)),
      rebuild_(std::move(rebuild)),
      jobs_signal_(rt::watch<std::uint64_t>(0).first),
      outbox_signal_(rt::watch<std::uint64_t>(0).first) {}

DocsStore::~DocsStore() = default;

StoreResult<std::shared_ptr<DocsStore>> DocsStore::open(const std::filesystem::path& path) {
  std::optional<std::pair<std::string, std::filesystem::path>> quarantined;
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    if (auto findings = recovery::damage(path)) {
      internal::log()->error(quarn::log::event("docs store: damaged; rebuilding it",
                                               {{"reason", *findings}, {"path", path.string()}}));
      auto moved = recovery::quarantine(path);
      if (!moved) return std::unexpected(StoreError::io(moved.error()));
      quarantined.emplace(std::move(*findings), std::move(*moved));
    }
  }

  QUARN_SQL(auto main, Connection::open(path.string(), Connection::kReadWriteCreate, 16));
  QUARN_TRY(configure(main, true));
  QUARN_TRY(internal::migrate(main));
  QUARN_SQL_TRY(main.busy_timeout(250));
  internal::checkpoint_truncate(main, path, "open");
  QUARN_SQL_TRY(main.busy_timeout(kBusyMs));

  std::optional<RebuildReport> rebuild;
  if (quarantined) {
    SalvageReport report = recovery::salvage(quarantined->second, main);
    internal::log()->warn(quarn::log::event("docs store: rebuilt; what wasn't readable comes back from the rooms",
                                            {{"salvaged_rows", report.salvaged_rows},
                                             {"damaged_tables", debug_list(report.damaged_tables)},
                                             {"kept_at", quarantined->second.string()}}));
    // The fresh clock starts at 0 while salvaged jobs keep their versions; a
    // version handed out again could let a stale completion delete a new
    // schedule. Versions only grow: the clock resumes above every job.
    (void)main.exec("UPDATE sync_job_clock SET value = MAX(value, (SELECT COALESCE(MAX(version), 0) FROM "
                    "chat_sync_jobs)) WHERE id=1");
    rebuild = RebuildReport{std::move(quarantined->first), std::move(quarantined->second), std::move(report)};
  }

  QUARN_SQL(auto snap, Connection::open(path.string(), Connection::kReadWriteCreate, 16));
  QUARN_TRY(configure(snap, false));
  return std::shared_ptr<DocsStore>(new DocsStore(path, std::move(main), std::move(snap), std::move(rebuild)));
}

StoreResult<void> DocsStore::delete_snapshot(std::string_view doc) {
  {
    std::lock_guard lock(main_mu_);
    QUARN_SQL(auto tx, Transaction::begin(main_));
    for (const char* sql : {"DELETE FROM snapshots WHERE doc_id = ?1", "DELETE FROM snapshot_deltas WHERE doc_id = ?1",
                            "DELETE FROM row_deltas WHERE doc_id = ?1", "DELETE FROM chat_outbox WHERE doc_id = ?1",
                            "DELETE FROM chat_inbox WHERE doc_id = ?1 OR doc_id = ?1 || '#parked'",
                            "DELETE FROM chat_sync_jobs WHERE doc_id = ?1",
                            "DELETE FROM chat_outbox_initialized WHERE doc_id = ?1"}) {
      QUARN_SQL(auto st, main_.cached(sql));
      st.bind(1, doc);
      QUARN_SQL_TRY(st.run());
    }
    QUARN_SQL_TRY(tx.commit());
  }
  {
    std::lock_guard lock(tokens_mu_);
    if (auto it = base_tokens_.find(doc); it != base_tokens_.end()) base_tokens_.erase(it);
  }
  std::lock_guard lock(loaded_mu_);
  if (auto it = loaded_bases_.find(doc); it != loaded_bases_.end()) loaded_bases_.erase(it);
  return {};
}

// ----- chat outbox and inbox -------------------------------------------------

StoreResult<void> DocsStore::enqueue_chat_update(std::string_view doc, std::string_view batch,
                                                 std::span<const std::uint8_t> bytes) {
  StoreResult<bool> inserted = [&]() -> StoreResult<bool> {
    std::lock_guard lock(main_mu_);
    QUARN_SQL(auto st, main_.cached("INSERT OR IGNORE INTO chat_outbox(doc_id,batch_id,bytes) VALUES (?1,?2,?3)"));
    st.bind(1, doc);
    st.bind(2, batch);
    st.bind_blob(3, bytes);
    QUARN_SQL_TRY(st.run());
    return main_.changes() > 0;
  }();
  if (!inserted) {
    std::lock_guard lock(failures_mu_);
    outbox_failures_.emplace(doc);
    return std::unexpected(std::move(inserted.error()));
  }
  if (*inserted) {
    {
      std::lock_guard lock(changes_mu_);
      outbox_changes_.emplace(doc);
    }
    outbox_signal_.send_modify([](std::uint64_t& v) { ++v; });
  }
  return {};
}

std::set<std::string> DocsStore::take_outbox_changes() {
  std::lock_guard lock(changes_mu_);
  return std::exchange(outbox_changes_, {});
}

namespace {
StoreResult<std::vector<std::pair<std::string, Bytes>>> batches(Connection& db, const char* sql,
                                                                std::string_view doc) {
  QUARN_SQL(auto st, db.cached(sql));
  st.bind(1, doc);
  std::vector<std::pair<std::string, Bytes>> out;
  for (;;) {
    QUARN_SQL(const bool row, st.step());
    if (!row) break;
    out.emplace_back(st.column_text(0), st.column_blob(1));
  }
  return out;
}

StoreResult<bool> exists(Connection& db, const char* sql, std::string_view a) {
  QUARN_SQL(auto st, db.cached(sql));
  st.bind(1, a);
  QUARN_SQL(const bool row, st.step());
  return row && st.column_int64(0) != 0;
}

StoreResult<std::int64_t> run_changes(Connection& db, const char* sql, std::string_view a, std::string_view b) {
  QUARN_SQL(auto st, db.cached(sql));
  st.bind(1, a);
  st.bind(2, b);
  QUARN_SQL_TRY(st.run());
  return db.changes();
}
}  // namespace

StoreResult<std::vector<std::pair<std::string, Bytes>>> DocsStore::pending_chat_updates(std::string_view doc) {
  std::lock_guard lock(main_mu_);
  return batches(main_, "SELECT batch_id,bytes FROM chat_outbox WHERE doc_id=?1 ORDER BY ordinal", doc);
}

StoreResult<std::vector<std::pair<std::string, Bytes>>> DocsStore::rejected_chat_updates(std::string_view doc) {
  std::lock_guard lock(main_mu_);
  return batches(main_,
                 "SELECT batch_id,bytes FROM chat_outbox WHERE doc_id=?1 AND needs_checkpoint=1 ORDER BY ordinal", doc);
}

StoreResult<bool> DocsStore::has_pending_chat_updates(std::string_view doc) {
  std::lock_guard lock(main_mu_);
  return exists(main_, "SELECT EXISTS(SELECT 1 FROM chat_outbox WHERE doc_id=?1)", doc);
}

StoreResult<void> DocsStore::acknowledge_chat_update(std::string_view doc, std::string_view batch) {
  std::lock_guard lock(main_mu_);
  QUARN_TRY(run_changes(main_, "DELETE FROM chat_outbox WHERE doc_id=?1 AND batch_id=?2", doc, batch));
  return {};
}

StoreResult<void> DocsStore::acknowledge_chat_updates(std::string_view doc, const std::vector<std::string>& list) {
  if (list.empty()) return {};
  std::lock_guard lock(main_mu_);
  QUARN_SQL(auto tx, Transaction::begin(main_));
  {
    QUARN_SQL(auto st, main_.cached("DELETE FROM chat_outbox WHERE doc_id=?1 AND batch_id=?2"));
    for (const auto& batch : list) {
      st.bind(1, doc);
      st.bind(2, batch);
      QUARN_SQL_TRY(st.run());
      st.reset();
    }
  }
  QUARN_SQL_TRY(tx.commit());
  return {};
}

StoreResult<void> DocsStore::reject_chat_update(std::string_view doc, std::string_view batch) {
  std::lock_guard lock(main_mu_);
  QUARN_TRY(run_changes(main_, "UPDATE chat_outbox SET needs_checkpoint=1 WHERE doc_id=?1 AND batch_id=?2", doc,
                        batch));
  return {};
}

StoreResult<void> DocsStore::initialize_chat_outbox(std::string_view doc, const std::vector<Bytes>& updates) {
  std::lock_guard lock(main_mu_);
  {
    QUARN_SQL(auto tx, Transaction::begin(main_));
    QUARN_SQL(auto mark, main_.cached("INSERT OR IGNORE INTO chat_outbox_initialized(doc_id) VALUES (?1)"));
    mark.bind(1, doc);
    QUARN_SQL_TRY(mark.run());
    if (main_.changes() > 0 && !updates.empty()) {
      QUARN_SQL(auto st, main_.cached("INSERT INTO chat_outbox(doc_id,batch_id,bytes) VALUES (?1,?2,?3)"));
      for (const auto& update : updates) {
        st.bind(1, doc);
        st.bind(2, base::new_uuid_v4_text());
        st.bind_blob(3, update);
        QUARN_SQL_TRY(st.run());
        st.reset();
      }
    }
    QUARN_SQL_TRY(tx.commit());
  }
  if (!updates.empty()) {
    {
      std::lock_guard changes(changes_mu_);
      outbox_changes_.emplace(doc);
    }
    outbox_signal_.send_modify([](std::uint64_t& v) { ++v; });
  }
  return {};
}

StoreResult<bool> DocsStore::chat_outbox_initialized(std::string_view doc) {
  std::lock_guard lock(main_mu_);
  QUARN_SQL(auto st, main_.cached("SELECT 1 FROM chat_outbox_initialized WHERE doc_id=?1"));
  st.bind(1, doc);
  QUARN_SQL(const bool row, st.step());
  return row;
}

StoreResult<void> DocsStore::clear_outbox_initialized_if_failed(Connection& db, std::string_view doc) {
  {
    std::lock_guard lock(failures_mu_);
    if (outbox_failures_.find(doc) == outbox_failures_.end()) return {};
  }
  QUARN_SQL(auto st, db.cached("DELETE FROM chat_outbox_initialized WHERE doc_id=?1"));
  st.bind(1, doc);
  QUARN_SQL_TRY(st.run());
  return {};
}

StoreResult<std::int64_t> DocsStore::journal_chat_inbox(std::string_view key, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(main_mu_);
  QUARN_SQL(auto st, main_.cached("INSERT INTO chat_inbox(doc_id,bytes) VALUES (?1,?2)"));
  st.bind(1, key);
  st.bind_blob(2, bytes);
  QUARN_SQL_TRY(st.run());
  return main_.last_insert_rowid();
}

StoreResult<std::pair<std::vector<Bytes>, std::int64_t>> DocsStore::pending_chat_inbox(std::string_view key) {
  std::lock_guard lock(main_mu_);
  QUARN_SQL(auto st, main_.cached("SELECT ordinal,bytes FROM chat_inbox WHERE doc_id=?1 ORDER BY ordinal"));
  st.bind(1, key);
  std::pair<std::vector<Bytes>, std::int64_t> out{{}, 0};
  for (;;) {
    QUARN_SQL(const bool row, st.step());
    if (!row) break;
    out.second = st.column_int64(0);
    out.first.push_back(st.column_blob(1));
  }
  return out;
}

StoreResult<void> DocsStore::retire_chat_inbox(std::string_view key, std::int64_t ordinal) {
  std::lock_guard lock(main_mu_);
  QUARN_SQL(auto st, main_.cached("DELETE FROM chat_inbox WHERE doc_id=?1 AND ordinal<=?2"));
  st.bind(1, key);
  st.bind(2, ordinal);
  QUARN_SQL_TRY(st.run());
  return {};
}

// ----- processed command ledger ------------------------------------------------

StoreResult<bool> DocsStore::is_processed(std::string_view command_id) {
  std::lock_guard lock(main_mu_);
  QUARN_SQL(auto st, main_.cached("SELECT 1 FROM processed_commands WHERE command_id = ?1"));
  st.bind(1, command_id);
  QUARN_SQL(const bool row, st.step());
  return row;
}

StoreResult<bool> DocsStore::mark_processed(std::string_view command_id) {
  const std::int64_t now = internal::now_ms();
  std::lock_guard lock(main_mu_);
  QUARN_SQL(auto st,
            main_.cached("INSERT OR IGNORE INTO processed_commands (command_id, processed_at) VALUES (?1, ?2)"));
  st.bind(1, command_id);
  st.bind(2, now);
  QUARN_SQL_TRY(st.run());
  return main_.changes() > 0;
}

StoreResult<std::vector<std::pair<std::string, std::int64_t>>> DocsStore::processed_commands() {
  std::lock_guard lock(main_mu_);
  QUARN_SQL(auto st, main_.cached("SELECT command_id, processed_at FROM processed_commands"));
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (;;) {
    QUARN_SQL(const bool row, st.step());
    if (!row) break;
    out.emplace_back(st.column_text(0), st.column_int64(1));
  }
  return out;
}

StoreResult<void> DocsStore::keep_outcome(std::string_view command_id, const LedgerOutcome& outcome) {
  const std::int64_t now = internal::now_ms();
  std::lock_guard lock(main_mu_);
  QUARN_SQL(auto st, main_.cached("INSERT INTO processed_commands (command_id, processed_at, outcome_status, "
                                  "outcome_resolution) VALUES (?1, ?2, ?3, ?4)\n"
                                  "ON CONFLICT(command_id) DO UPDATE SET outcome_status=excluded.outcome_status, "
                                  "outcome_resolution=excluded.outcome_resolution"));
  st.bind(1, command_id);
  st.bind(2, now);
  st.bind(3, std::string_view(outcome.status));
  if (outcome.resolution) {
    st.bind(4, std::string_view(*outcome.resolution));
  } else {
    st.bind_null(4);
  }
  QUARN_SQL_TRY(st.run());
  return {};
}

StoreResult<std::optional<LedgerOutcome>> DocsStore::kept_outcome(std::string_view command_id) {
  std::lock_guard lock(main_mu_);
  QUARN_SQL(auto st, main_.cached("SELECT outcome_status, outcome_resolution FROM processed_commands "
                                  "WHERE command_id = ?1 AND outcome_status IS NOT NULL"));
  st.bind(1, command_id);
  QUARN_SQL(const bool row, st.step());
  if (!row) return std::optional<LedgerOutcome>();
  LedgerOutcome out;
  out.status = st.column_text(0);
  if (!st.column_is_null(1)) out.resolution = st.column_text(1);
  return std::optional<LedgerOutcome>(std::move(out));
}

StoreResult<std::uint64_t> DocsStore::import_processed_commands(
    const std::vector<std::pair<std::string, std::int64_t>>& entries) {
  if (entries.empty()) return 0;
  std::lock_guard lock(main_mu_);
  QUARN_SQL(auto st,
            main_.cached("INSERT OR IGNORE INTO processed_commands (command_id, processed_at) VALUES (?1, ?2)"));
  std::uint64_t added = 0;
  for (const auto& [id, at] : entries) {
    st.bind(1, id);
    st.bind(2, at);
    QUARN_SQL_TRY(st.run());
    added += static_cast<std::uint64_t>(main_.changes());
    st.reset();
  }
  return added;
}

// ----- sync jobs -----------------------------------------------------------------

StoreResult<void> DocsStore::schedule_sync_job(std::string_view doc, std::string_view kind) {
  std::lock_guard lock(main_mu_);
  {
    QUARN_SQL(auto tx, Transaction::begin(main_));
    QUARN_SQL(auto tick, main_.cached("UPDATE sync_job_clock SET value=value+1 WHERE id=1"));
    QUARN_SQL_TRY(tick.run());
    QUARN_SQL(auto st, main_.cached("INSERT INTO chat_sync_jobs(doc_id,kind,version) SELECT ?1,?2,value FROM "
                                    "sync_job_clock WHERE id=1\n"
                                    "ON CONFLICT(doc_id,kind) DO UPDATE SET version=excluded.version,cursor=''"));
    st.bind(1, doc);
    st.bind(2, kind);
    QUARN_SQL_TRY(st.run());
    QUARN_SQL_TRY(tx.commit());
  }
  jobs_signal_.send_modify([](std::uint64_t& v) { ++v; });
  return {};
}

StoreResult<std::optional<std::int64_t>> DocsStore::sync_job_version(std::string_view doc, std::string_view kind) {
  std::lock_guard lock(main_mu_);
  QUARN_SQL(auto st, main_.cached("SELECT version FROM chat_sync_jobs WHERE doc_id=?1 AND kind=?2"));
  st.bind(1, doc);
  st.bind(2, kind);
  QUARN_SQL(const bool row, st.step());
  if (!row) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(st.column_int64(0));
}

StoreResult<void> DocsStore::complete_sync_job(std::string_view doc, std::string_view kind, std::int64_t version) {
  std::int64_t deleted = 0;
  {
    std::lock_guard lock(main_mu_);
    QUARN_SQL(auto st, main_.cached("DELETE FROM chat_sync_jobs WHERE doc_id=?1 AND kind=?2 AND version=?3"));
    st.bind(1, doc);
    st.bind(2, kind);
    st.bind(3, version);
    QUARN_SQL_TRY(st.run());
    deleted = main_.changes();
  }
  if (deleted > 0) jobs_signal_.send_modify([](std::uint64_t& v) { ++v; });
  return {};
}

namespace {
StoreResult<std::vector<std::string>> ids(internal::Statement& st) {
  std::vector<std::string> out;
  for (;;) {
    QUARN_SQL(const bool row, st.step());
    if (!row) break;
    out.push_back(st.column_text(0));
  }
  return out;
}
}  // namespace

StoreResult<std::vector<std::string>> DocsStore::pending_sync_jobs(std::string_view kind, std::string_view after,
                                                                  std::uint64_t limit) {
  std::lock_guard lock(main_mu_);
  QUARN_SQL(auto st,
            main_.cached("SELECT doc_id FROM chat_sync_jobs WHERE kind=?1 AND doc_id>?2 ORDER BY doc_id LIMIT ?3"));
  st.bind(1, kind);
  st.bind(2, after);
  st.bind(3, static_cast<std::int64_t>(std::min(limit, kMaxListed)));
  return ids(st);
}

StoreResult<std::vector<std::string>> DocsStore::pending_sync_docs(std::string_view after, std::uint64_t limit) {
  std::lock_guard lock(main_mu_);
  QUARN_SQL(auto st, main_.cached("SELECT doc_id FROM (SELECT doc_id FROM chat_outbox\n"
                                  "UNION SELECT doc_id FROM chat_sync_jobs WHERE kind='wake')\n"
                                  "WHERE doc_id>?1 ORDER BY doc_id LIMIT ?2"));
  st.bind(1, after);
  st.bind(2, static_cast<std::int64_t>(std::min(limit, kMaxListed)));
  return ids(st);
}

StoreResult<std::pair<std::uint64_t, std::uint64_t>> DocsStore::sync_work_counts() {
  std::lock_guard lock(main_mu_);
  QUARN_SQL(auto st, main_.cached("SELECT (SELECT count(*) FROM chat_outbox), (SELECT count(*) FROM chat_sync_jobs)"));
  QUARN_SQL(const bool row, st.step());
  if (!row) return std::pair<std::uint64_t, std::uint64_t>{0, 0};
  return std::pair<std::uint64_t, std::uint64_t>{static_cast<std::uint64_t>(st.column_int64(0)),
                                                 static_cast<std::uint64_t>(st.column_int64(1))};
}

StoreResult<std::optional<std::pair<std::int64_t, std::string>>> DocsStore::reconciliation_progress() {
  std::lock_guard lock(main_mu_);
  QUARN_SQL(auto st, main_.cached("SELECT version,cursor FROM chat_sync_jobs WHERE doc_id='*' AND kind='reconcile'"));
  QUARN_SQL(const bool row, st.step());
  using Out = std::optional<std::pair<std::int64_t, std::string>>;
  if (!row) return Out();
  return Out(std::pair{st.column_int64(0), st.column_text(1)});
}

StoreResult<void> DocsStore::reconcile_page(std::int64_t version, const std::vector<std::string>& docs) {
  std::lock_guard lock(main_mu_);
  {
    QUARN_SQL(auto tx, Transaction::begin(main_, Transaction::Mode::kImmediate));
    {
      QUARN_SQL(auto st, main_.cached("SELECT version FROM chat_sync_jobs WHERE doc_id='*' AND kind='reconcile'"));
      QUARN_SQL(const bool row, st.step());
      if (!row || st.column_int64(0) != version) return {};  // the walk moved on: nothing changes
    }
    if (docs.empty()) {
      QUARN_SQL(auto del, main_.cached("DELETE FROM chat_sync_jobs WHERE doc_id='*' AND kind='reconcile'"));
      QUARN_SQL_TRY(del.run());
    } else {
      QUARN_SQL(auto tick, main_.cached("UPDATE sync_job_clock SET value=value+1 WHERE id=1"));
      QUARN_SQL_TRY(tick.run());
      QUARN_SQL(auto wake, main_.cached("INSERT INTO chat_sync_jobs(doc_id,kind,version) SELECT ?1,'wake',value FROM "
                                        "sync_job_clock WHERE id=1 ON CONFLICT(doc_id,kind) DO UPDATE SET "
                                        "version=excluded.version"));
      for (const auto& doc : docs) {
        wake.bind(1, doc);
        QUARN_SQL_TRY(wake.run());
        wake.reset();
      }
      QUARN_SQL(auto cursor, main_.cached("UPDATE chat_sync_jobs SET cursor=?1 WHERE doc_id='*' AND kind='reconcile'"));
      cursor.bind(1, docs.back());
      QUARN_SQL_TRY(cursor.run());
    }
    QUARN_SQL_TRY(tx.commit());
  }
  jobs_signal_.send_modify([](std::uint64_t& v) { ++v; });
  return {};
}

}  // namespace quarn::store
