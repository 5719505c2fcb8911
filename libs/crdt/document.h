// The replicated document: a tree of maps, lists, movable lists and texts that
// every replica can edit independently and that converges when the replicas
// exchange their changes, whatever order the changes arrive in.
//
// A document always has one open transaction: writes through container
// handles apply at once (reads see them) and gather there until `commit`
// closes it as one change and opens the next. After a commit that changed
// something, and after an import that applied something, every subscriber is
// called synchronously on the committing or importing thread, before
// commit/import returns, without the document's internal lock held, so the
// callback may read (and even write and commit) the document.
//
// Versions: `frontiers()` names the current version exactly; `version_vector()`
// says how many operations of each peer the document holds.
//
// Exchange: `export_snapshot` / `export_updates(since)` give bytes that
// `import(bytes, origin)` applies on another replica; changes whose causal
// dependencies are missing are kept pending and applied once they arrive.
//
// Snapshots come in two kinds. A state snapshot (the default) carries the
// current state and the history beside it: imported into an empty document
// it loads the state directly and keeps the history encoded until an export,
// a peer range or a change span needs it; imported into a document that
// holds anything, its history is merged like updates. A history snapshot is
// the change list alone, replayed on import (the form earlier versions
// wrote; both kinds import everywhere).
//
// Thread safety: a Document lives behind a std::shared_ptr and every member
// function is safe from any thread. Internally one mutex guards the state and
// is never held while a subscriber runs; commits and imports are delivered to
// subscribers one batch at a time (a second committing thread waits until the
// first batch has been delivered; the delivering thread may re-enter).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/containers.h"
#include "crdt/error.h"
#include "crdt/event.h"
#include "crdt/ids.h"
#include "crdt/value.h"
#include "crdt/version.h"

namespace quarn::crdt {

namespace internal {
class DocCore;
struct Change;
}  // namespace internal

// A range of one peer's operations, counters [start, end).
struct IdSpan {
  PeerId peer = 0;
  Counter start = 0;
  Counter end = 0;
  friend bool operator==(const IdSpan&, const IdSpan&) = default;
};

enum class SnapshotKind : std::uint8_t { State, History };

// Outcome of an import: the operations applied by it, and the operations
// kept pending because their causal dependencies are missing (they are
// applied by a later import that brings the dependencies).
struct ImportStatus {
  std::vector<IdSpan> applied;
  std::vector<IdSpan> pending;
  bool has_pending() const { return !pending.empty(); }
};

using EventCallback = std::function<void(const EventBatch&)>;
// Receives the encoded updates of one local commit; answering false ends the
// subscription.
using LocalUpdateCallback = std::function<bool(std::span<const std::uint8_t>)>;

// Keeps a subscription alive; dropping it (or `unsubscribe`) ends it. A
// callback already running finishes. Move-only; one owner at a time.
class Subscription {
 public:
  Subscription() = default;
  Subscription(std::weak_ptr<internal::DocCore> core, std::uint64_t id) : core_(std::move(core)), id_(id) {}
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  void unsubscribe();
  bool active() const { return id_ != 0; }

 private:
  std::weak_ptr<internal::DocCore> core_;
  std::uint64_t id_ = 0;
};

class Document {
 public:
  // A new, empty document with a random peer id.
  static std::shared_ptr<Document> create();
  // A new, empty document with the given peer id (tests, fixed replicas).
  static std::shared_ptr<Document> create(PeerId peer);

  explicit Document(PeerId peer);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  PeerId peer_id() const;
  // Changes the peer id of later operations; commits the open transaction first.
  void set_peer_id(PeerId peer);

  // Root containers, by name; they exist on every peer without being created.
  Map get_map(std::string_view root_name) const;
  List get_list(std::string_view root_name) const;
  MovableList get_movable_list(std::string_view root_name) const;
  Text get_text(std::string_view root_name) const;
  // Any container by id (an unknown id reads as an empty container).
  Map get_map(const ContainerId& id) const;
  List get_list(const ContainerId& id) const;
  MovableList get_movable_list(const ContainerId& id) const;
  Text get_text(const ContainerId& id) const;
  // True when the document holds state for the container (a root container
  // that was written, or a child container that was created).
  bool has_container(const ContainerId& id) const;

  // Closes the open transaction as one change and opens the next. A commit
  // with no operations changes nothing and emits nothing. The origin reaches
  // subscribers; the message travels with the change.
  void commit();
  void commit(std::string_view origin, std::string_view message = {});
  // True when the open transaction holds operations.
  bool has_uncommitted_ops() const;

  // Version of the committed state.
  Frontiers frontiers() const;
  VersionVector version_vector() const;

  // Deep value of the whole document: a map from root name to the root's deep
  // value, for every root that was ever written. Deterministic.
  Value get_deep_value() const;

  // Calls `callback` after every commit or import that changed something.
  // Edits are recorded only while some subscriber exists: writes of the open
  // transaction made before the first subscription are not reported.
  [[nodiscard]] Subscription subscribe(EventCallback callback);
  // Calls `callback` with the update bytes (the form `export_updates` gives)
  // of every local commit made while the subscription lives, one call per
  // commit in commit order, synchronously inside the commit and before the
  // commit's change event. Imports are not reported.
  [[nodiscard]] Subscription subscribe_local_update(LocalUpdateCallback callback);

  // Bytes of the full committed state and history. Writes of the open
  // transaction are in neither kind; while it holds any, a state snapshot is
  // written as the history kind (the state in memory already shows them).
  // Fails only when history held back from a state snapshot turns out
  // damaged (or for values deeper than any reader accepts); the document
  // itself is unchanged then.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, CrdtError> export_snapshot(
      SnapshotKind kind = SnapshotKind::State) const;
  // Bytes of every change this document holds beyond `since`.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, CrdtError> export_updates(const VersionVector& since) const;
  // Update bytes of the changes of `peer` that overlap the counters
  // [start, end), in counter order. Changes are atomic, so the export starts
  // at the first such change and ends with the last one (see `change_span`).
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, CrdtError> export_peer_range(PeerId peer, Counter start,
                                                                                      Counter end) const;
  // The counters of the committed change that holds operation `id`, when held
  // (and readable: nullopt also when held-back history is damaged).
  std::optional<IdSpan> change_span(OpId id) const;
  // Applies a snapshot or updates from another replica; commits the open
  // transaction first. `origin` reaches subscribers unchanged.
  [[nodiscard]] std::expected<ImportStatus, CrdtError> import(std::span<const std::uint8_t> bytes,
                                                            std::string_view origin = {});

  // In-memory exchange (what the byte forms carry): the committed changes
  // beyond `since`, in causal order, and their import.
  [[nodiscard]] std::expected<std::vector<internal::Change>, CrdtError> export_changes(
      const VersionVector& since) const;
  [[nodiscard]] std::expected<ImportStatus, CrdtError> import_changes(std::vector<internal::Change> changes,
                                                                    std::string_view origin = {});

  // A new document with the same committed state and history and a new
  // random peer id.
  std::shared_ptr<Document> fork() const;

  // The shared core (for the library's own encoding code).
  const std::shared_ptr<internal::DocCore>& core() const { return core_; }

 private:
  std::shared_ptr<internal::DocCore> core_;
};

}  // namespace quarn::crdt
