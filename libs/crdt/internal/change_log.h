// The document's history held compactly: a long history of small changes
// (one streamed reply commits every few hundred milliseconds) must not cost a
// heap object per change.
//
// Each peer's changes are a table of fixed-size heads (first counter, length,
// Lamport timestamp, where its dependencies and operations are) kept in
// counter order. Operations are written as bytes into large shared blocks:
// containers as indexes into the log's container table, references to the
// previous operation of the same peer as one tag byte, counters of the
// change's own peer without the peer. Dependencies that are just the peer's
// own previous operation (every change of a replica that only edits alone)
// take no space; others go into a shared table. Values stay values, in a
// per-peer table, so no value is encoded twice.
//
// A `Change` is rebuilt from its record only when history is read (exports
// of changes, updates and snapshots); versions and frontiers are kept by the
// document itself.
//
// A document loaded from a state snapshot starts with its history still
// encoded: the snapshot's history blobs are kept as bytes and read into the
// log only when something needs changes below the loaded version (an export
// since an older version, a peer range, a change span). Changes made or
// imported after the load are appended as usual, after the held-back part. A
// damaged held-back part is reported (as the decoder's error) by every read
// that needs it and leaves the rest of the log and the document as they are.
//
// Everything here is guarded by the document's lock.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <unordered_map>
#include <vector>

#include "crdt/error.h"
#include "crdt/internal/change.h"
#include "crdt/version.h"

namespace quarn::crdt::internal {

// History not yet read: complete update or snapshot blobs of the change-list
// format, holding together every change of the version `covers`.
struct LazyHistory {
  std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> blobs;
  VersionVector covers;
  std::uint64_t changes = 0;
  std::uint64_t ops = 0;
};

class ChangeLog {
 public:
  ChangeLog();
  ~ChangeLog();
  ChangeLog(const ChangeLog&) = delete;
  ChangeLog& operator=(const ChangeLog&) = delete;

  // Adds a change of `c.id.peer` that starts where that peer's history ends.
  // The change was validated (by the decoder, the import path or the local
  // writers); its values are moved out.
  void append(Change&& c);

  // Starts an empty log with history still encoded.
  void hold_back(LazyHistory history);
  // Reads held-back history into the log (nothing when there is none). A
  // failure is kept: every later call returns it again.
  std::expected<void, CrdtError> read_held_back();
  // Held-back history and the changes appended since, as blobs of the
  // change-list format (the history section of a state snapshot): the
  // held-back blobs as they came, then one blob of everything appended.
  std::expected<std::vector<std::shared_ptr<const std::vector<std::uint8_t>>>, CrdtError> history_blobs();

  // The held changes that end beyond `since`, in causal order (Lamport
  // timestamp, then id).
  std::expected<std::vector<Change>, CrdtError> since(const VersionVector& since);

  // The counters [first, end) of the held change of `peer` holding `counter`;
  // nullopt also when held-back history cannot be read.
  std::optional<std::pair<Counter, Counter>> span_of(PeerId peer, Counter counter);
  // The held changes of `peer` that overlap the counters [start, end), in
  // counter order (whole changes: a change is never cut).
  std::expected<std::vector<Change>, CrdtError> peer_range(PeerId peer, Counter start, Counter end);

  // True while some history is held back unread.
  bool holds_back() const { return !lazy_.blobs.empty(); }
  std::size_t held_back_blobs() const { return lazy_.blobs.size(); }

  // Number of changes held (held-back ones included) and their operations.
  std::size_t size() const { return count_ + static_cast<std::size_t>(lazy_.changes); }
  std::uint64_t op_count() const { return ops_ + lazy_.ops; }
  // Bytes the log holds (heads, operation bytes, tables): for tests and benchmarks.
  std::size_t memory_bytes() const;

 private:
  struct Head {
    Counter counter = 0;
    std::uint32_t len = 0;
    Lamport lamport = 0;
    std::uint32_t deps_begin = 0;
    std::uint32_t deps_count = 0;  // kOwnPrevious: the peer's previous operation alone
    std::uint32_t message = 0;     // 0: none, else messages[message - 1]
    std::uint32_t block = 0;       // where the operation bytes start
    std::uint32_t offset = 0;
    std::int64_t timestamp = 0;
  };
  static constexpr std::uint32_t kOwnPrevious = UINT32_MAX;

  struct PeerLog {
    std::deque<Head> heads;  // by counter; a deque grows without copying or slack
    std::deque<Value> values;
    std::vector<OpId> deps;
    std::vector<std::string> messages;
  };

  std::uint32_t container_index(const ContainerId& id);
  // Changes appended (not held back) that end beyond `since`, in causal order.
  std::vector<Change> appended_since(const VersionVector& since) const;
  // True when held-back history has changes beyond `since` of `peer`.
  bool holds_back_beyond(PeerId peer, Counter since) const {
    return !lazy_.blobs.empty() && since < lazy_.covers.get(peer);
  }
  void write_op_bytes(const std::vector<std::uint8_t>& bytes, Head& head);
  Change rebuild(PeerId peer, const PeerLog& log, const Head& head) const;

  std::unordered_map<PeerId, PeerLog> peers_;
  std::vector<ContainerId> containers_;
  std::unordered_map<ContainerId, std::uint32_t> container_index_;
  std::uint32_t last_container_ = UINT32_MAX;
  std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
  std::vector<std::uint32_t> block_sizes_;
  std::uint32_t block_used_ = 0;
  std::vector<std::uint8_t> scratch_;
  std::size_t count_ = 0;
  std::uint64_t ops_ = 0;
  LazyHistory lazy_;
  std::optional<CrdtError> lazy_error_;
};

}  // namespace quarn::crdt::internal
