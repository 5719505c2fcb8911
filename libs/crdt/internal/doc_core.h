// Shared state behind a Document and its container handles.
//
// One mutex (`mu`) guards everything but the subscriber list; a second,
// re-entrant mutex (`emit_mu`) makes commits and imports deliver their event
// batches one at a time, and is taken before `mu`, never after. Subscribers
// are called with `emit_mu` held and `mu` released.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "crdt/document.h"
#include "crdt/internal/change.h"
#include "crdt/internal/change_log.h"
#include "crdt/internal/seq.h"

namespace quarn::crdt::internal {

struct MapEntry {
  std::optional<Value> value;  // absent: deleted
  Lamport lamport = 0;
  PeerId peer = 0;
};

// An element of a movable list: its value and its current place, each a
// last-writer-wins register.
struct MovElem {
  Value value;
  Lamport value_lamport = 0;
  PeerId value_peer = 0;
  OpId slot;
  Lamport slot_lamport = 0;
  PeerId slot_peer = 0;
  bool deleted = false;
};

struct ContainerState {
  ContainerId id;
  bool written = false;  // some operation targeted it
  // Where a child container hangs: a key of a parent map or an element of a parent list.
  std::optional<ContainerId> parent;
  std::string parent_key;
  OpId parent_elem;

  std::map<std::string, MapEntry, std::less<>> map;
  std::size_t map_live = 0;

  std::unique_ptr<Seq> seq;
  std::u32string text;            // Text arena
  std::vector<Value> values;      // List arena
  std::vector<OpId> slot_elem;    // MovableList arena: element of each slot
  std::unordered_map<OpId, MovElem> elems;
};

class DocCore {
 public:
  explicit DocCore(PeerId peer);

  mutable std::mutex mu;
  std::recursive_mutex emit_mu;

  // ---- everything below is guarded by `mu` ----
  PeerId peer;
  ChangeLog log;  // the changes held, compactly
  VersionVector vv;
  std::vector<OpId> frontiers;  // sorted
  Lamport next_lamport = 0;
  // Changes waiting for dependencies, by first id. Each is parked under one
  // operation it still lacks (`waiting[peer]`: counter -> parked change ids)
  // and woken when its peer's version passes it, so an import touches only
  // the changes it brings and those its changes unblock.
  std::unordered_map<OpId, Change> pending;
  std::unordered_map<PeerId, std::multimap<Counter, OpId>> waiting;
  std::unordered_map<ContainerId, std::unique_ptr<ContainerState>> containers;
  std::optional<Change> txn;
  // Copies of local commits not yet handed to the local-update subscribers.
  std::vector<Change> local_commits;
  // The last committed transaction, emptied: its storage serves the next one,
  // so a commit per edit allocates nothing for the change itself.
  Change spare_txn;
  std::uint32_t txn_len = 0;

  struct Recorder {
    std::vector<ContainerDiff> diffs;
    std::unordered_map<ContainerId, std::size_t> index;
    ContainerDiff& at(const ContainerId& id);
  };
  Recorder txn_events;
  Recorder* recorder = &txn_events;  // where applied edits are recorded
  bool record = false;               // some subscriber listens

  ContainerState* find(const ContainerId& id) const;
  ContainerState& get_or_create(const ContainerId& id);
  // True when a normal container's creating operation is held (committed or in the open transaction).
  bool container_known(const ContainerId& id) const;

  // Local writes (caller holds mu). Each starts the open transaction when needed.
  std::expected<void, CrdtError> map_set(const ContainerId& id, std::string_view key, std::optional<Value> value);
  std::expected<void, CrdtError> seq_insert(const ContainerId& id, std::size_t pos, std::vector<Value> values);
  std::expected<void, CrdtError> text_insert(const ContainerId& id, std::size_t pos, std::string_view utf8);
  std::expected<void, CrdtError> seq_remove(const ContainerId& id, std::size_t pos, std::size_t len);
  std::expected<void, CrdtError> mov_set(const ContainerId& id, std::size_t pos, Value value);
  std::expected<void, CrdtError> mov_move(const ContainerId& id, std::size_t from, std::size_t to);
  // Id the next local operation gets.
  OpId next_op_id();

  // Closes the open transaction; returns its event batch when it held operations.
  std::optional<EventBatch> commit_locked(std::string_view origin, std::string_view message);
  // Applies changes (duplicates skipped, missing dependencies kept pending).
  // `validated`: every change already passed validate_change (the decoder checks them).
  std::expected<ImportStatus, CrdtError> import_locked(std::vector<Change> changes, std::string_view origin,
                                                      std::optional<EventBatch>* batch, bool validated = false);
  std::expected<std::vector<Change>, CrdtError> export_locked(const VersionVector& since);

  // True when the document holds nothing: no history, no pending changes, no
  // container state and no open transaction.
  bool blank() const;
  // Takes a state read from a state snapshot into a blank document: its
  // containers, version and held-back history. Returns the import's status
  // and, when some subscriber listens, its event batch (every container's
  // content inserted, parents before children).
  ImportStatus adopt_state(std::unordered_map<ContainerId, std::unique_ptr<ContainerState>> state, VersionVector version,
                           Frontiers heads, Lamport lamport, LazyHistory history, std::string_view origin,
                           std::optional<EventBatch>* batch);

  // Reads (caller holds mu).
  Value shallow_value(const ContainerId& id) const;
  Value deep_value(const ContainerId& id, int depth = 0) const;
  Value doc_deep_value() const;
  std::optional<std::vector<PathStep>> path_of(const ContainerId& id) const;
  std::size_t len(const ContainerId& id) const;
  std::optional<Value> seq_get(const ContainerId& id, std::size_t pos) const;
  std::string text_string(const ContainerId& id) const;

  // Subscribers (own mutex).
  std::uint64_t add_subscriber(EventCallback cb);
  void remove_subscriber(std::uint64_t id);
  void deliver(const EventBatch& batch);
  std::uint64_t add_local_update_subscriber(LocalUpdateCallback cb);
  // Hands the pending local commits to the local-update subscribers; called
  // with `emit_mu` held and `mu` released.
  void deliver_local_updates();
  // Commits the open transaction and delivers its updates and events, so
  // subscribers see the document as that batch left it before an import's
  // batch; called with `emit_mu` held and `mu` released.
  void commit_and_deliver();

 private:
  void apply_op(const Op& op, PeerId op_peer, Lamport lamport, const Seq::Cursor* local_at);
  void apply_change(Change&& change);
  void record_change(Change&& change);
  void push_local(Op op);
  EventBatch take_batch(Recorder& rec, EventTrigger trigger, std::string_view origin, Frontiers from);

  // The container last looked up: edits come in runs on one container.
  // Containers are never removed, so the pointer stays valid.
  mutable ContainerState* last_container_ = nullptr;

  std::mutex subs_mu_;
  std::map<std::uint64_t, std::shared_ptr<EventCallback>> subs_;
  std::map<std::uint64_t, std::shared_ptr<LocalUpdateCallback>> local_subs_;
  std::atomic<bool> has_local_subs_{false};
  std::uint64_t next_sub_ = 1;
  std::atomic<bool> has_subs_{false};
};

// Document::import_changes on a core: commits the open transaction, applies
// the changes and delivers the events. `validated` as for import_locked.
std::expected<ImportStatus, CrdtError> import_into(const std::shared_ptr<DocCore>& core, std::vector<Change> changes,
                                                  std::string_view origin, bool validated);

}  // namespace quarn::crdt::internal
