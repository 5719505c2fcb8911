// The registry document: the account-wide row store of chats, spaces,
// devices, sessions, repository looks and sidebar preferences.
//
// Local writes become stamped row operations queued in batches for the sync
// client (or, in local-only mode, folded straight into the stored rows);
// every read replays the queue over the stored rows, so this device sees its
// own writes at once. Rows and states from the server are stored as they
// come. The document has no lock of its own: its owner holds one mutex around
// every call. Only the row cache inside has a lock, taken inside the owner's.
//
//   RegistryDoc doc("dev-a");
//   doc.local_op("chats", "c1", OpKind::kUpsert, {{"title", "Hello"}});
//   auto row = doc.effective_row("chats", "c1");      // shows the title
//   auto batches = doc.take_pushable();                // the sync client sends them
//   doc.ack_batch(batches[0].batch);
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "doc/doc_error.h"
#include "doc/registry/row.h"
#include "doc/registry/row_cache.h"

namespace quarn::proto {
struct Chat;
struct ChatConfig;
struct ConversationSourceContext;
struct Device;
struct Session;
struct SidebarPinChange;
struct SidebarSection;
struct Space;
struct SpaceIcon;
}  // namespace quarn::proto

namespace quarn::doc::workspace {
struct WorkspaceContents;
}

namespace quarn::doc::registry {

// A document rebuilt from its saved form, and whether every delta replayed.
class RegistryDoc;
struct Loaded;

// The account's sidebar: pinned chat ids in pin order and the sections.
struct SidebarPreferences {
  std::vector<std::string> pinned;
  std::vector<proto::SidebarSection> sections;
};

// An item placed among others by an order key.
struct Keyed {
  std::string id;
  std::optional<std::string> key;
};

// What `delete_space` deleted.
struct DeletedSpace {
  std::vector<std::string> chat_ids;
  bool existed = false;
};

// Most ops one new batch holds.
inline constexpr std::size_t kBatchOps = 400;
// A merged op whose JSON is longer than this is not made.
inline constexpr std::size_t kMaxMergedOpBytes = 16384;

// Outcomes of `apply_state`.
inline constexpr std::uint8_t kStateIncremental = 0;
inline constexpr std::uint8_t kStateReplaced = 1;
inline constexpr std::uint8_t kStateReseeded = 2;

using RowMap = std::map<std::string, RegistryRow, std::less<>>;
using KindMap = std::map<std::string, RowMap, std::less<>>;

class RegistryDoc {
 public:
  // An empty document owned by `device_id`; stamps read `wall` for the time.
  explicit RegistryDoc(std::string device_id, const base::Clock& wall = base::system_clock());
  RegistryDoc(RegistryDoc&&) noexcept = default;
  RegistryDoc& operator=(RegistryDoc&&) noexcept = default;

  // ----- rows and clock ----------------------------------------------------

  // Issues the next stamp; stamps of one document strictly increase.
  std::string tick();
  // The stored row with the queued ops replayed; none when absent or deleted.
  [[nodiscard]] std::optional<RegistryRow> effective_row(std::string_view kind, std::string_view id) const;
  // The same replay, tombstones included.
  [[nodiscard]] std::optional<RegistryRow> effective_row_with_tombstone(std::string_view kind,
                                                                        std::string_view id) const;
  // Makes `row` the stored row of its kind and id (no merge).
  void put_row(RegistryRow row);
  // Changes whenever rows of `kind` may have changed.
  [[nodiscard]] std::uint64_t kind_version(std::string_view kind) const;

  // ----- local writes ------------------------------------------------------

  // Stamps and commits one op.
  void local_op(std::string kind, std::string id, OpKind op, FieldMap set);
  // Queues ops (stamped by the caller) in batches of at most 400 and compacts
  // the queue; folds them into the stored rows in local-only mode.
  void commit_local_ops(std::vector<RowOp> ops);
  // Copies of every batch not yet handed out; marks them in flight.
  std::vector<PendingBatch> take_pushable();
  // Removes the batch the server applied; false for an unknown id.
  bool ack_batch(std::string_view batch_id);
  // Makes every in-flight batch pushable again, for the sync client to call
  // when it reconnects or resynchronises (a push lost with its connection
  // would otherwise hold the batch back until a restart). Returns how many.
  std::size_t release_in_flight();
  // Enters or leaves local-only mode.
  void set_local_only(bool on);

  // ----- server rows and states -------------------------------------------

  // Stores a broadcast; false when `seq` leaves a gap after `server_seq`.
  bool apply_rows(std::uint64_t seq, std::vector<RegistryRow> rows);
  // Stores a state; one of kStateIncremental, kStateReplaced, kStateReseeded.
  std::uint8_t apply_state(std::uint64_t seq, bool full, std::uint64_t gc_floor, std::vector<RegistryRow> rows);
  // One seed op per stored row, tombstones included.
  [[nodiscard]] std::vector<RowOp> seed_all_rows() const;

  // ----- compaction --------------------------------------------------------

  // Merges single-op batches that write one row; returns the merge count.
  std::size_t compact_pending();

  // ----- entity writes -----------------------------------------------------

  std::expected<void, DocError> upsert_chat(const proto::Chat& chat);
  bool rename_chat(std::string_view id, std::string title);
  bool set_chat_cwd(std::string_view id, std::string cwd);
  bool set_chat_host(std::string_view id, std::string device_id);
  bool set_chat_branch(std::string_view id, std::string branch);
  bool set_chat_checkout(std::string_view id, std::string checkout_id);
  std::expected<bool, DocError> set_chat_config(std::string_view id, const proto::ChatConfig& config);
  std::expected<bool, DocError> set_chat_source_context(std::string_view id,
                                                        const proto::ConversationSourceContext& context);
  bool set_chat_harness_session(std::string_view id, std::string session_id, std::string cwd,
                                std::optional<std::string> harness);
  bool set_chat_last_message(std::string_view id, std::string preview, base::UtcTime at);
  // Writes the times given (milliseconds); true without writing when neither is.
  bool set_chat_activity(std::string_view id, std::optional<std::int64_t> last_message_ms,
                         std::optional<std::int64_t> created_ms);
  // Moves the seen mark forward only.
  bool set_chat_seen(std::string_view id, base::UtcTime at);
  [[nodiscard]] bool chat_parent_recorded(std::string_view id) const;
  // Updates the chat with the fields whose value differs from the row's; with
  // `ignore_observed_at`, source contexts that differ only in "observedAt" count
  // as the same.
  void update_changed(std::string_view id, FieldMap set, bool ignore_observed_at = false);

  void upsert_space(const proto::Space& space);
  bool set_space_git(std::string_view id, bool git_detected, std::optional<std::string> checkout_id,
                     std::optional<std::string> repository_id, std::optional<std::string> github_repo,
                     base::UtcTime checked_at);
  bool rename_space(std::string_view id, std::optional<std::string> name);
  bool set_space_icon(std::string_view id, const std::optional<proto::SpaceIcon>& icon);
  void upsert_device(const proto::Device& device);
  bool rename_device(std::string_view id, std::string name);
  bool set_device_last_seen(std::string_view id, base::UtcTime at);
  std::expected<void, DocError> upsert_session(const proto::Session& session);

  bool delete_chat(std::string_view id);
  std::expected<DeletedSpace, DocError> delete_space(std::string_view id);
  bool delete_device(std::string_view id);
  void claim_chat(std::string_view id, std::optional<std::string> cwd, std::optional<std::string> space_id,
                  base::UtcTime at);
  bool set_chat_sleep(std::string_view id, std::optional<base::UtcTime> until, base::UtcTime now);
  std::expected<bool, DocError> wake_chat(std::string_view id, base::UtcTime at);

  // ----- reads -------------------------------------------------------------

  // Every live row of a kind as this device sees it, in no meaningful order.
  [[nodiscard]] std::vector<RegistryRow> effective_rows(std::string_view kind) const;
  [[nodiscard]] std::expected<std::vector<proto::Chat>, DocError> read_chats() const;
  [[nodiscard]] std::expected<std::vector<proto::Device>, DocError> read_devices() const;
  [[nodiscard]] std::expected<std::vector<proto::Session>, DocError> read_sessions() const;
  // Every live space, sorted, with its repository's shared look applied.
  [[nodiscard]] std::vector<proto::Space> spaces_with_looks() const;
  [[nodiscard]] std::vector<proto::Space> read_spaces() const;
  [[nodiscard]] std::expected<std::optional<proto::Chat>, DocError> chat(std::string_view id) const;
  [[nodiscard]] std::expected<std::optional<proto::Space>, DocError> space(std::string_view id) const;
  [[nodiscard]] std::expected<workspace::WorkspaceContents, DocError> read_all() const;

  // ----- saved form --------------------------------------------------------

  // The whole document as saved (a snapshot).
  [[nodiscard]] std::expected<std::string, DocError> to_bytes() const;
  // The rows changed since the last save with the small state and the queue;
  // none when no delta can extend the last save.
  [[nodiscard]] std::expected<std::optional<std::string>, DocError> delta_bytes() const;
  // What `to_bytes` or `delta_bytes` produced is stored now.
  void mark_saved();
  // Rebuilds a document from a snapshot and the deltas saved after it.
  static std::expected<Loaded, DocError> from_saved(std::string_view snapshot,
                                                    const std::vector<std::string>& in_sequence,
                                                    const std::vector<std::string>& leftovers,
                                                    std::string device_id,
                                                    const base::Clock& wall = base::system_clock());

  // ----- seed --------------------------------------------------------------

  // Writes every record of the older workspace document as one upsert with a
  // stamp dated by the record; returns the number of ops.
  std::expected<std::size_t, DocError> seed_from_workspace(const workspace::WorkspaceContents& contents);

  // ----- sidebar -----------------------------------------------------------

  // Applies a pin or section change; refusals are schema errors for people.
  std::expected<void, DocError> change_sidebar_pin(const proto::SidebarPinChange& change);
  // Pinned chats with their order keys, in pin order.
  [[nodiscard]] std::vector<Keyed> ordered_sidebar_pins() const;
  // None until the account's sidebar preferences exist.
  [[nodiscard]] std::optional<SidebarPreferences> sidebar_preferences() const;
  // Withdraws pins whose chat is gone (only once `synced`); whether anything changed.
  std::expected<bool, DocError> reconcile_sidebar_pins(bool synced);
  // Live sections with their order keys, in section order.
  [[nodiscard]] std::vector<std::pair<RegistryRow, std::optional<std::string>>> ordered_sidebar_sections() const;
  // The chats placed in a section with their keys, in order.
  [[nodiscard]] std::vector<Keyed> sidebar_section_members(std::string_view section_id) const;
  // Where a chat is shown: "pinned", a section id or "" (by the newer of its two rows).
  [[nodiscard]] std::string sidebar_location(std::string_view chat_id, const RegistryRow* pin_row) const;
  void set_sidebar_location(std::string_view chat_id, std::string location);

  // Raises the clock to the newest stamp already on one row.
  void observe_row_clocks(std::string_view kind, std::string_view id);

  // ----- state -------------------------------------------------------------

  [[nodiscard]] const std::string& device_id() const { return device_id_; }
  [[nodiscard]] const KindMap& rows() const { return rows_; }
  [[nodiscard]] const RegistryRow* stored_row(std::string_view kind, std::string_view id) const;
  [[nodiscard]] const std::vector<PendingBatch>& pending() const { return pending_; }
  [[nodiscard]] std::uint64_t server_seq() const { return server_seq_; }
  [[nodiscard]] std::uint64_t gc_floor() const { return gc_floor_; }
  [[nodiscard]] const HlcClock& clock() const { return clock_; }
  [[nodiscard]] bool local_writes() const { return local_writes_; }
  [[nodiscard]] bool local_only() const { return local_only_; }
  [[nodiscard]] std::uint64_t change_count() const { return change_count_; }
  [[nodiscard]] RowCache& cache() const { return cache_; }

 private:
  void fold_op(const RowOp& op);
  void invalidate_ops(const std::vector<RowOp>& ops);
  std::optional<RegistryRow> replay(std::string_view kind, std::string_view id) const;

  std::string device_id_;
  const base::Clock* wall_;
  KindMap rows_;
  std::vector<PendingBatch> pending_;
  std::uint64_t server_seq_ = 0;
  std::uint64_t gc_floor_ = 0;
  HlcClock clock_;
  bool local_writes_ = false;
  bool local_only_ = false;
  std::uint64_t change_count_ = 0;
  mutable RowCache cache_;
  // Rows stored since the last save; absent when no delta can extend it.
  std::optional<std::set<std::pair<std::string, std::string>>> changed_;
};

// Re-creates one stored row on a replica: an upsert with every field and its
// clock, or a delete with the tombstone's stamp.
[[nodiscard]] RowOp row_to_seed_op(const RegistryRow& row);
// One op with the writes of both, or none when the pair may not be merged.
[[nodiscard]] std::optional<RowOp> coalesce_ops(const RowOp& earlier, const RowOp& later);
// True when every field `earlier` sets is set by `later` with a newer clock.
[[nodiscard]] bool supersedes(const RowOp& later, const RowOp& earlier);

struct Loaded {
  RegistryDoc doc;
  bool complete = true;
};

// The id of the shared look row of a repository: SHA-256 hex of the id.
[[nodiscard]] std::string repository_look_id(std::string_view repository_id);

}  // namespace quarn::doc::registry
