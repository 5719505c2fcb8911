// DocsStore: the engine's documents database, `docs.sqlite3` in the data
// folder, in write-ahead-log mode. It keeps what the replicated documents need
// across a restart: each document's last snapshot and the deltas appended
// since, the chat outbox and inbox, the ledger of handled remote commands,
// durable sync jobs and held sends.
//
//   auto store = DocsStore::open(data_dir / "docs.sqlite3");   // shared_ptr
//   auto token = (*store)->save_snapshot("c1", bytes).value();
//   (*store)->append_snapshot_delta("c1", token, update, cursor);
//   auto loaded = (*store)->load_snapshot_with_cursor("c1");  // merged state
//
// Threads: every operation is synchronous and safe from any thread. Two
// connections share the file: the main connection (small tables, checkpoints)
// and the snapshot connection (snapshots and deltas), each behind its own
// lock. Lock order: snapshot connection, main connection, then the in-memory
// maps and sets. Coroutine tasks must not call the store on a runtime worker:
// they go through store/async.h, which runs the call on the blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crdt/version.h"
#include "rt/mutex.h"
#include "rt/watch.h"
#include "store/held_send.h"
#include "store/internal/sqlite.h"
#include "store/recovery.h"
#include "store/store_error.h"

namespace quarn::store {

using Bytes = std::vector<std::uint8_t>;

// The name of the documents database in the data folder.
inline constexpr std::string_view kDocsFileName = "docs.sqlite3";
// The highest schema version this build knows.
inline constexpr int kSchemaVersion = 13;

// A command outcome kept on its processed-ledger row.
struct LedgerOutcome {
  std::string status;
  std::optional<std::string> resolution;
  friend bool operator==(const LedgerOutcome&, const LedgerOutcome&) = default;
};

// What a load found about the base it read; kept for the first writer that
// adopts it (adopt_loaded_base).
struct LoadedBase {
  crdt::VersionVector version;
  std::uint64_t token = 0;
  std::uint64_t delta_count = 0;
  std::uint64_t delta_bytes = 0;
  std::uint64_t base_bytes = 0;
  std::uint32_t epoch = 0;
};

// A chat document's loaded state: the merged bytes with the cursor they
// cover and the snapshot's lineage epoch.
struct LoadedSnapshot {
  Bytes bytes;
  std::uint64_t cursor = 0;
  std::uint32_t epoch = 0;
};

// A row-store document: its snapshot, the clean run of row deltas (seq 1, 2,
// ...) and the rows after the first break.
struct RowDeltas {
  Bytes snapshot;
  std::vector<Bytes> clean;
  std::vector<Bytes> stray;
};

// Why a merge of snapshot deltas stopped early.
enum class DeltaStop { Gap, Pending, Undecodable };
std::string_view delta_stop_name(DeltaStop stop);

// Set when the open found the file damaged and rebuilt it.
struct RebuildReport {
  std::string reason;
  std::filesystem::path kept_at;
  SalvageReport salvage;
};

class DocsStore {
 public:
  // Opens or creates the database at `path` (its folder must exist): checks
  // an existing file and rebuilds it when damaged, migrates the schema to
  // the current version and checkpoints the log.
  [[nodiscard]] static StoreResult<std::shared_ptr<DocsStore>> open(const std::filesystem::path& path);

  DocsStore(const DocsStore&) = delete;
  DocsStore& operator=(const DocsStore&) = delete;
  ~DocsStore();

  const std::filesystem::path& path() const { return path_; }
  const std::optional<RebuildReport>& rebuild_report() const { return rebuild_; }

  // Removes everything stored for a document (snapshot, deltas, outbox,
  // inbox under both keys, jobs, initialized mark) and forgets its base.
  [[nodiscard]] StoreResult<void> delete_snapshot(std::string_view doc);

  // ----- chat outbox and inbox ---------------------------------------------
  [[nodiscard]] StoreResult<void> enqueue_chat_update(std::string_view doc, std::string_view batch,
                                                      std::span<const std::uint8_t> bytes);
  // The documents whose outbox gained rows since the last call.
  std::set<std::string> take_outbox_changes();
  [[nodiscard]] StoreResult<std::vector<std::pair<std::string, Bytes>>> pending_chat_updates(std::string_view doc);
  [[nodiscard]] StoreResult<std::vector<std::pair<std::string, Bytes>>> rejected_chat_updates(std::string_view doc);
  [[nodiscard]] StoreResult<bool> has_pending_chat_updates(std::string_view doc);
  [[nodiscard]] StoreResult<void> acknowledge_chat_update(std::string_view doc, std::string_view batch);
  [[nodiscard]] StoreResult<void> acknowledge_chat_updates(std::string_view doc,
                                                           const std::vector<std::string>& batches);
  [[nodiscard]] StoreResult<void> reject_chat_update(std::string_view doc, std::string_view batch);
  [[nodiscard]] StoreResult<void> initialize_chat_outbox(std::string_view doc, const std::vector<Bytes>& updates);
  [[nodiscard]] StoreResult<bool> chat_outbox_initialized(std::string_view doc);
  // Journals an update under an inbox key (a document id or "<doc>#parked").
  [[nodiscard]] StoreResult<std::int64_t> journal_chat_inbox(std::string_view key,
                                                            std::span<const std::uint8_t> bytes);
  // The key's rows in order and the ordinal of the last one (0 when none).
  [[nodiscard]] StoreResult<std::pair<std::vector<Bytes>, std::int64_t>> pending_chat_inbox(std::string_view key);
  [[nodiscard]] StoreResult<void> retire_chat_inbox(std::string_view key, std::int64_t ordinal);
  // Raised (counter + 1) whenever an outbox gains rows.
  rt::WatchReceiver<std::uint64_t> subscribe_outbox() const { return outbox_signal_.subscribe(); }

  // ----- snapshots and deltas ----------------------------------------------
  [[nodiscard]] StoreResult<bool> has_snapshot(std::string_view doc);
  [[nodiscard]] StoreResult<std::optional<Bytes>> load_snapshot(std::string_view doc);
  [[nodiscard]] StoreResult<std::optional<LoadedSnapshot>> load_snapshot_with_cursor(std::string_view doc);
  // Saves a whole snapshot (cursor, epoch and verified flag kept); returns the
  // new base token for delta appends.
  [[nodiscard]] StoreResult<std::uint64_t> save_snapshot(std::string_view doc, std::span<const std::uint8_t> bytes);
  [[nodiscard]] StoreResult<std::uint64_t> save_snapshot_base(std::string_view doc,
                                                             std::span<const std::uint8_t> bytes);
  // Saves with a cursor that is not verified.
  [[nodiscard]] StoreResult<void> save_snapshot_with_cursor(std::string_view doc, std::span<const std::uint8_t> bytes,
                                                            std::uint64_t cursor, std::uint32_t epoch);
  // Saves with a verified cursor; returns the new base token.
  [[nodiscard]] StoreResult<std::uint64_t> save_base_snapshot(std::string_view doc,
                                                             std::span<const std::uint8_t> bytes,
                                                             std::uint64_t cursor, std::uint32_t epoch);
  // False (nothing stored) when the token is stale, the snapshot is gone or
  // deltas were stopped: the caller then saves the whole document.
  [[nodiscard]] StoreResult<bool> append_snapshot_delta(std::string_view doc, std::uint64_t token,
                                                        std::span<const std::uint8_t> bytes, std::uint64_t cursor);
  [[nodiscard]] StoreResult<bool> append_row_delta(std::string_view doc, std::uint64_t token,
                                                   std::span<const std::uint8_t> bytes);
  [[nodiscard]] StoreResult<std::optional<RowDeltas>> load_row_deltas(std::string_view doc);
  // (number of snapshot deltas, their total bytes).
  [[nodiscard]] StoreResult<std::pair<std::uint64_t, std::uint64_t>> snapshot_delta_stats(std::string_view doc);
  [[nodiscard]] StoreResult<std::uint32_t> snapshot_epoch(std::string_view doc);
  [[nodiscard]] StoreResult<std::uint64_t> snapshot_cursor(std::string_view doc);
  [[nodiscard]] StoreResult<bool> snapshot_cursor_verified(std::string_view doc);
  // The base a load left for the document, once, while its token still holds.
  std::optional<LoadedBase> adopt_loaded_base(std::string_view doc);
  // Held across one background save or compaction, so that at most one of
  // them writes at a time across all documents.
  rt::AsyncMutex& snapshot_work_lock() const { return snapshot_work_lock_; }
  // No delta is appended again in this process (final teardown).
  void stop_deltas() { deltas_stopped_.store(true, std::memory_order_release); }
  // Loads that found deltas to merge.
  std::uint64_t merge_count() const { return merge_counter_.load(std::memory_order_relaxed); }

  // ----- processed command ledger ------------------------------------------
  [[nodiscard]] StoreResult<bool> is_processed(std::string_view command_id);
  // True when this call added the id.
  [[nodiscard]] StoreResult<bool> mark_processed(std::string_view command_id);
  [[nodiscard]] StoreResult<std::vector<std::pair<std::string, std::int64_t>>> processed_commands();
  // The outcome of a command executed on another path than the drain, kept
  // on its ledger row (which it adds when missing) so that a restart still
  // knows it. The status is the command status word.
  [[nodiscard]] StoreResult<void> keep_outcome(std::string_view command_id, const LedgerOutcome& outcome);
  // The kept outcome; none when the ledger row has none or is missing.
  [[nodiscard]] StoreResult<std::optional<LedgerOutcome>> kept_outcome(std::string_view command_id);
  // Adds the rows not present yet (keeping their times); the number added.
  [[nodiscard]] StoreResult<std::uint64_t> import_processed_commands(
      const std::vector<std::pair<std::string, std::int64_t>>& entries);

  // ----- sync jobs ---------------------------------------------------------
  [[nodiscard]] StoreResult<void> schedule_sync_job(std::string_view doc, std::string_view kind);
  [[nodiscard]] StoreResult<std::optional<std::int64_t>> sync_job_version(std::string_view doc, std::string_view kind);
  // Deletes the job only when it is still at `version`.
  [[nodiscard]] StoreResult<void> complete_sync_job(std::string_view doc, std::string_view kind, std::int64_t version);
  // At most 64 ids per call, after `after` in id order.
  [[nodiscard]] StoreResult<std::vector<std::string>> pending_sync_jobs(std::string_view kind, std::string_view after,
                                                                       std::uint64_t limit);
  [[nodiscard]] StoreResult<std::vector<std::string>> pending_sync_docs(std::string_view after, std::uint64_t limit);
  // (outbox rows, sync job rows).
  [[nodiscard]] StoreResult<std::pair<std::uint64_t, std::uint64_t>> sync_work_counts();
  // (version, cursor) of the reconcile walk, none when none runs.
  [[nodiscard]] StoreResult<std::optional<std::pair<std::int64_t, std::string>>> reconciliation_progress();
  // Applies one page of the walk, only if the walk is still at `version`.
  [[nodiscard]] StoreResult<void> reconcile_page(std::int64_t version, const std::vector<std::string>& docs);
  rt::WatchReceiver<std::uint64_t> subscribe_jobs() const { return jobs_signal_.subscribe(); }

  // ----- held sends ----------------------------------------------------------
  [[nodiscard]] StoreResult<void> hold_send(std::string_view id, std::string_view chat_id, const HeldPayload& payload,
                                            std::int64_t created_at);
  [[nodiscard]] StoreResult<std::optional<HeldSend>> held_send(std::string_view id);
  [[nodiscard]] StoreResult<std::vector<HeldSend>> held_sends();
  [[nodiscard]] StoreResult<std::vector<HeldSend>> held_sends_for(std::string_view chat_id);
  // The chat's oldest active held send. An active one whose payload cannot be
  // read is marked failed on the way, so the ones behind it can go.
  [[nodiscard]] StoreResult<std::optional<HeldSend>> next_held_send(std::string_view chat_id);
  [[nodiscard]] StoreResult<bool> has_active_held_send(std::string_view chat_id);
  [[nodiscard]] StoreResult<void> fail_held_send(std::string_view id, std::string_view failure);
  [[nodiscard]] StoreResult<std::uint64_t> retry_held_sends(std::string_view chat_id, std::int64_t created_at);
  [[nodiscard]] StoreResult<bool> remove_held_send(std::string_view id);

  // ----- maintenance ---------------------------------------------------------
  // Folds the log into the file; true when nothing was in the way.
  bool flush_for_sleep();
  // Rewrites the file with VACUUM when a quarter of it and 32 MiB are free.
  void reclaim_free_space();

 private:
  DocsStore(std::filesystem::path path, internal::Connection main, internal::Connection snap,
            std::optional<RebuildReport> rebuild);

  struct Merged;
  StoreResult<std::uint64_t> save_with(std::string_view doc, std::span<const std::uint8_t> bytes, int mode,
                                       std::uint64_t cursor, std::uint32_t epoch);
  StoreResult<void> clear_outbox_initialized_if_failed(internal::Connection& db, std::string_view doc);
  StoreResult<std::optional<HeldSend>> read_one_held(std::string_view clause, std::string_view arg);
  StoreResult<std::vector<HeldSend>> read_held(std::string_view clause, std::optional<std::string_view> arg);
  void register_loaded_base(std::string_view doc, std::int64_t saved_at, LoadedBase base);
  StoreResult<void> park_deltas(std::string_view doc, const std::vector<std::int64_t>& ordinals,
                                const std::vector<const Bytes*>& bytes, DeltaStop kind);

  mutable rt::AsyncMutex snapshot_work_lock_;
  std::mutex main_mu_;
  internal::Connection main_;
  std::mutex snap_mu_;
  internal::Connection snap_;

  std::mutex failures_mu_;
  std::set<std::string, std::less<>> outbox_failures_;
  std::mutex tokens_mu_;
  std::map<std::string, std::pair<std::uint64_t, std::int64_t>, std::less<>> base_tokens_;
  std::mutex loaded_mu_;
  std::map<std::string, LoadedBase, std::less<>> loaded_bases_;

  std::filesystem::path path_;
  std::optional<RebuildReport> rebuild_;
  rt::WatchSender<std::uint64_t> jobs_signal_;
  rt::WatchSender<std::uint64_t> outbox_signal_;
  std::mutex changes_mu_;
  std::set<std::string> outbox_changes_;

  std::atomic<std::uint64_t> token_counter_{0};
  std::atomic<std::uint64_t> merge_counter_{0};
  std::atomic<bool> deltas_stopped_{false};
};

}  // namespace quarn::store
