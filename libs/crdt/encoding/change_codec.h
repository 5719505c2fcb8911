// Binary form of a list of changes: the body of snapshots and update blobs.
//
// Layout of an encoded blob (after the envelope of header.h):
//   meta section     end version vector, start version vector, frontiers,
//                    change count, operation count
//   tables section   peers, strings (map keys, messages), containers
//   change columns   peer, counter, lamport, op count, timestamp, message,
//                    dependency count, dependencies
//   op columns       container, kind, size, anchors, spans
//   text bytes, value bytes
//
// Every column is a length-prefixed section; every index into a table and
// every count is checked. Run-length columns let a long history of small
// changes take far fewer bytes than it decodes to (66,000 one-character
// commits fit in a few hundred bytes), so the decoder bounds what it
// produces, not the ratio to its input: declared counts never size an
// allocation beyond the input, and the decoded changes are charged to a
// memory budget as they grow; a blob that would exceed it is refused. A blob
// whose bytes decode passes `validate_change` for every change before
// anything is applied.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crdt/encoding/blob_meta.h"
#include "crdt/encoding/header.h"
#include "crdt/error.h"
#include "crdt/internal/change.h"
#include "crdt/version.h"

namespace quarn::crdt::encoding {

struct DecodedBlob {
  BlobMeta meta;
  std::vector<internal::Change> changes;
};

// Encodes `changes` (in causal order) as a blob of `kind`. For a snapshot,
// `vv` and `frontiers` are the document's; for updates they are ignored and
// the ranges are computed from the changes.
// Fails only for values nested deeper than any reader accepts.
std::expected<std::vector<std::uint8_t>, CrdtError> encode_blob(BlobKind kind,
                                                                 std::span<const internal::Change> changes,
                                                                 const VersionVector& vv, const Frontiers& frontiers);
// The same over borrowed changes (encoded while the document's lock is held,
// without copying its history).
std::expected<std::vector<std::uint8_t>, CrdtError> encode_blob(BlobKind kind,
                                                                 std::span<const internal::Change* const> changes,
                                                                 const VersionVector& vv, const Frontiers& frontiers);

// The most memory, in bytes of decoded changes, one blob may decode to:
// about twenty million one-edit changes, far beyond any history a document
// reaches, yet a bound on what hostile input can make the reader allocate.
inline constexpr std::uint64_t kDefaultDecodeBudget = std::uint64_t{4} << 30;

// Decodes and validates a whole blob; refuses one whose changes would take
// more than `budget` bytes in memory. For a state snapshot: the changes of
// its history, read blob after blob within the one budget.
std::expected<DecodedBlob, CrdtError> decode_blob(std::span<const std::uint8_t> bytes,
                                                  std::uint64_t budget = kDefaultDecodeBudget);

}  // namespace quarn::crdt::encoding
