// What an encoded snapshot or update says about itself, read without
// importing it: the version vectors it covers and its size in changes.
//
//   auto meta = encoding::read_blob_meta(bytes);
//   if (meta && meta->end.compare(doc->version_vector()) == VersionOrder::Newer) ...
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "crdt/encoding/header.h"
#include "crdt/error.h"
#include "crdt/version.h"

namespace quarn::crdt::encoding {

struct BlobMeta {
  BlobKind kind = BlobKind::kUpdates;
  // Snapshot: the version vector of the document it holds. Updates: for every
  // peer, the end of the last operation carried (the update's end version).
  VersionVector end;
  // Snapshot: empty. Updates: for every peer, the first operation carried.
  VersionVector start;
  // Snapshot: the frontiers of the document it holds. Updates: empty.
  Frontiers frontiers;
  std::uint64_t change_count = 0;
  std::uint64_t op_count = 0;
};

// Checks the envelope (magic, format version, checksum) and reads the header.
[[nodiscard]] std::expected<BlobMeta, CrdtError> read_blob_meta(std::span<const std::uint8_t> bytes);

}  // namespace quarn::crdt::encoding
