// State snapshots: a document's current state, loaded without replaying its
// history, and the history itself kept encoded until something needs it.
//
// Layout of the body (format version 2, see header.h):
//   state section (length-prefixed, covered by the envelope's checksum):
//     meta         the header every blob has (version, frontiers, counts of
//                  the changes and operations the history holds)
//     lamport      the next Lamport timestamp
//     tables       peers, strings (keys), containers in id order
//     records      per container: written flag, parent place, map registers
//                  (key, Lamport, peer, value), run counts, movable-list slots
//                  and element registers (deflated when that pays)
//     run columns  every sequence run in document order: peer, counter,
//                  length, visibility, left and right origins (together
//                  deflated when that pays)
//     text, values the visible text and list values (deflated when that pays)
//   history: a count, then complete change-list blobs (format version 1,
//   each with its own envelope and checksum), together every change the
//   document holds.
//
// Tombstones keep their ids and origins, not their content. Decoding checks
// every count, index and reference, that runs and containers lie within the
// version, that every container value names a container placed at exactly
// that slot (so the containers form a tree), and charges what it builds to a
// memory budget. The history is not read here.
//
// Pure functions, safe from any thread; the encoder reads a document whose
// lock the caller holds.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "crdt/encoding/blob_meta.h"
#include "crdt/encoding/change_codec.h"
#include "crdt/error.h"
#include "crdt/internal/change_log.h"
#include "crdt/internal/doc_core.h"

namespace quarn::crdt::encoding {

struct DecodedState {
  BlobMeta meta;
  Lamport next_lamport = 0;
  std::unordered_map<ContainerId, std::unique_ptr<internal::ContainerState>> containers;
  internal::LazyHistory history;
};

// The state snapshot of `core` (caller holds core.mu); reads the history only
// when held-back blobs must be merged. Fails when held-back history is
// damaged, or for values nested deeper than any reader accepts.
std::expected<std::vector<std::uint8_t>, CrdtError> encode_state_snapshot(internal::DocCore& core);

// Decodes the state of a state snapshot (format version 2) and keeps its
// history blobs unread.
std::expected<DecodedState, CrdtError> decode_state_snapshot(std::span<const std::uint8_t> bytes,
                                                             std::uint64_t budget = kDefaultDecodeBudget);

// The history blobs of a state snapshot's body, borrowed from it.
std::expected<std::vector<std::span<const std::uint8_t>>, CrdtError> state_history_blobs(
    std::span<const std::uint8_t> body);

}  // namespace quarn::crdt::encoding
