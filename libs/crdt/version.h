// Versions of a replicated document: version vectors and frontiers.
//
// A `VersionVector` maps each peer to the number of its operations a document
// holds (the next counter it expects from that peer); it orders versions
// partially (`compare`). `Frontiers` are the ids of the head operations, the
// operations no other held operation depends on: a small set that names a
// version exactly, cheap to copy, compare and hash, with a stable text form.
// Both are thread-compatible values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/error.h"
#include "crdt/ids.h"

namespace quarn::crdt {

// Result of comparing two versions (a partial order).
enum class VersionOrder : std::uint8_t { Equal, Newer, Older, Concurrent };

// "equal", "newer", "older", "concurrent".
std::string_view version_order_name(VersionOrder order);

class VersionVector {
 public:
  VersionVector() = default;

  // Number of operations held from `peer` (0 when none).
  Counter get(PeerId peer) const;
  // Sets the count of `peer`; 0 removes the entry.
  void set(PeerId peer, Counter end);
  // Raises the count of `peer` to at least `end`.
  void extend_to(PeerId peer, Counter end);
  // True when operation `id` is within this version.
  bool includes(OpId id) const { return id.counter < get(id.peer); }
  // Entries sorted by peer.
  const std::vector<std::pair<PeerId, Counter>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  // Sum of all counts.
  std::uint64_t total() const;

  // Partial order: Newer means this holds everything `other` holds and more.
  VersionOrder compare(const VersionVector& other) const;
  // Pointwise maximum.
  void merge(const VersionVector& other);

  // Fixed binary form: entry count (unsigned LEB128), then per entry the peer
  // (unsigned LEB128) and the count (zigzag LEB128 of a signed 32-bit value).
  // Entries are written sorted by peer, so equal vectors give equal bytes.
  std::vector<std::uint8_t> encode() const;
  // Reads the binary form; bytes after the last entry are ignored.
  static std::expected<VersionVector, CrdtError> decode(std::span<const std::uint8_t> bytes);

  friend bool operator==(const VersionVector&, const VersionVector&) = default;
  std::size_t hash() const;
  // "{peer: count, ...}" for logs.
  std::string to_string() const;

 private:
  std::vector<std::pair<PeerId, Counter>> entries_;  // sorted by peer, counts > 0
};

class Frontiers {
 public:
  Frontiers() = default;
  explicit Frontiers(std::vector<OpId> ids);

  const std::vector<OpId>& ids() const { return ids_; }
  bool empty() const { return ids_.empty(); }
  std::size_t size() const { return ids_.size(); }

  // Stable text form: ids sorted, "counter@peer" joined by ","; "" when empty.
  std::string to_string() const;
  static std::optional<Frontiers> parse(std::string_view text);

  friend bool operator==(const Frontiers&, const Frontiers&) = default;
  std::size_t hash() const;

 private:
  std::vector<OpId> ids_;  // sorted, no duplicates
};

}  // namespace quarn::crdt

template <>
struct std::hash<quarn::crdt::Frontiers> {
  std::size_t operator()(const quarn::crdt::Frontiers& f) const noexcept { return f.hash(); }
};
template <>
struct std::hash<quarn::crdt::VersionVector> {
  std::size_t operator()(const quarn::crdt::VersionVector& v) const noexcept { return v.hash(); }
};
