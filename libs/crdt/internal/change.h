// The change and operation model of the replicated document.
//
// History is a set of changes. A `Change` is what one commit produced on one
// peer: a run of operations with consecutive counters starting at `id`
// (`id.counter` .. `id.counter + len()`), a Lamport timestamp for its first
// operation (operation i has `lamport + (op.counter - id.counter)`), and
// `deps`, the frontiers of the document it was made on (the heads it causally
// follows). Every change also depends implicitly on the same peer's operation
// `id.counter - 1`. Changes are atomic: they are never split or merged, so the
// version vector of any replica lies on change boundaries of every peer.
//
// Each operation targets one container and takes `op_len(op)` counters:
//   - MapSet: one key set to a value, or deleted (`value` absent). Length 1.
//     A container value creates a child container whose id is
//     ContainerId::normal({peer, op.counter}, type).
//   - ListInsert (List, MovableList): values inserted between the elements
//     `left` and `right` (ids of the neighbouring elements, tombstones
//     included, at the time of the insert; absent = start / end). Element i
//     gets id {peer, op.counter + i}. A container value at i creates the child
//     ContainerId::normal({peer, op.counter + i}, type). Length = values.size().
//     In a movable list the element id is also the element's identity.
//   - TextInsert: like ListInsert with UTF-8 text; element i is the i-th
//     Unicode scalar. Length = number of scalars (> 0).
//   - SeqDelete (List, Text, MovableList): deletes the elements named by the
//     id spans (in a movable list: element identities). Length 1.
//   - ListMove (MovableList): the element `elem` moves to a new place between
//     `left` and `right`; the place gets the id {peer, op.counter}. Concurrent
//     moves of one element: the larger (lamport, peer) wins. Length 1.
//   - ListSet (MovableList): replaces the value of element `elem`;
//     last-writer-wins by (lamport, peer). Length 1.
//
// Positions never travel: inserts name their neighbours, deletes name
// element ids, so every replica integrates an operation identically.
//
// The in-memory exchange is `Document::export_changes(since)` (committed
// changes beyond a version vector, in causal order) and
// `Document::import_changes(changes, origin)` (duplicates ignored; changes
// whose dependencies are missing wait in the document's pending queue until
// a later import brings them). The change-list byte forms (updates, history
// snapshots) serialise exactly this list of changes; state snapshots carry
// the document's state beside it. `Document::export_snapshot`,
// `Document::export_updates` and `Document::import` are defined by the
// encoding code (libs/crdt/encoding/).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crdt/document.h"
#include "crdt/ids.h"
#include "crdt/value.h"

namespace quarn::crdt::internal {

struct MapSet {
  std::string key;
  std::optional<Value> value;  // absent: delete
  friend bool operator==(const MapSet&, const MapSet&) = default;
};

struct ListInsert {
  std::optional<OpId> left;
  std::optional<OpId> right;
  std::vector<Value> values;
  friend bool operator==(const ListInsert&, const ListInsert&) = default;
};

struct TextInsert {
  std::optional<OpId> left;
  std::optional<OpId> right;
  std::string text;         // UTF-8, valid
  std::uint32_t len = 0;    // Unicode scalars in `text`
  friend bool operator==(const TextInsert&, const TextInsert&) = default;
};

struct SeqDelete {
  std::vector<IdSpan> spans;
  friend bool operator==(const SeqDelete&, const SeqDelete&) = default;
};

struct ListMove {
  OpId elem;
  std::optional<OpId> left;
  std::optional<OpId> right;
  friend bool operator==(const ListMove&, const ListMove&) = default;
};

struct ListSet {
  OpId elem;
  Value value;
  friend bool operator==(const ListSet&, const ListSet&) = default;
};

using OpContent = std::variant<MapSet, ListInsert, TextInsert, SeqDelete, ListMove, ListSet>;

struct Op {
  ContainerId container;
  Counter counter = 0;  // absolute counter of the op's first id
  OpContent content;
  friend bool operator==(const Op&, const Op&) = default;
};

// Number of counters the operation takes (inline: walked once per operation
// on every import).
inline std::uint32_t op_len(const Op& op) {
  if (auto* ins = std::get_if<ListInsert>(&op.content)) return static_cast<std::uint32_t>(ins->values.size());
  if (auto* ins = std::get_if<TextInsert>(&op.content)) return ins->len;
  return 1;
}

struct Change {
  OpId id;                   // first operation
  Lamport lamport = 0;       // of the first operation
  std::vector<OpId> deps;    // frontiers the change was made on
  std::int64_t timestamp = 0;  // milliseconds since the epoch, 0 when not recorded
  std::string message;       // commit message, may be empty
  std::vector<Op> ops;       // counters consecutive from id.counter

  // Counters taken by the whole change.
  std::uint32_t len() const;
  Counter end() const { return id.counter + static_cast<Counter>(len()); }
  OpId last_id() const { return {id.peer, end() - 1}; }
  friend bool operator==(const Change&, const Change&) = default;
};

// Checks what the import path relies on: ops consecutive from id, lengths
// positive, containers and values of the right kinds, child container ids
// matching their creating op. Returns a description of the first fault.
std::optional<std::string> validate_change(const Change& change);

}  // namespace quarn::crdt::internal
