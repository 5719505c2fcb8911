// The version vector's fixed binary encoding, shared with the sync layer and
// the edge service:
//   entry count        unsigned LEB128 (at most 10 bytes)
//   per entry:  peer   unsigned LEB128 (64-bit)
//               counter zigzag LEB128 of a signed 32-bit value (at most 5
//                      bytes, the fifth at most 15)
// Readers accept entries in any order and ignore bytes after the last entry;
// the writer sorts entries by peer so equal vectors give equal bytes. An empty
// vector is the single byte 0.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "crdt/encoding/byte_io.h"

namespace quarn::crdt::encoding {

using VvEntry = std::pair<std::uint64_t, std::int32_t>;  // (peer, counter)

// Appends the encoding of `entries` (sorted by peer in place; zero counters
// are dropped, being the same as an absent peer).
void write_vv_entries(ByteWriter& w, std::vector<VvEntry> entries);

// Reads one encoded vector from `r`; duplicate peers keep the larger counter.
// Fails (sticky in `r`) on truncation, an over-long varint or a negative
// counter.
std::vector<VvEntry> read_vv_entries(ByteReader& r);

}  // namespace quarn::crdt::encoding
