#include "crdt/encoding/vv_codec.h"

#include <algorithm>

namespace quarn::crdt::encoding {

void write_vv_entries(ByteWriter& w, std::vector<VvEntry> entries) {
  std::erase_if(entries, [](const VvEntry& e) { return e.second == 0; });
  std::sort(entries.begin(), entries.end());
  w.uleb(entries.size());
  for (const auto& [peer, counter] : entries) {
    w.uleb(peer);
    w.zigzag_i32(counter);
  }
}

std::vector<VvEntry> read_vv_entries(ByteReader& r) {
  // Each entry takes at least two bytes.
  const std::size_t n = r.count(2);
  std::vector<VvEntry> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n && r.ok(); ++i) {
    const std::uint64_t peer = r.uleb();
    const std::int32_t counter = r.zigzag_i32();
    if (!r.ok()) break;
    if (counter < 0) {
      r.fail("negative counter in a version vector");
      break;
    }
    if (counter != 0) out.emplace_back(peer, counter);
  }
  if (!r.ok()) return {};
  std::sort(out.begin(), out.end());
  // Same peer twice: keep the larger counter (the last of the sorted run).
  std::vector<VvEntry> dedup;
  dedup.reserve(out.size());
  for (const auto& e : out) {
    if (!dedup.empty() && dedup.back().first == e.first) {
      dedup.back().second = std::max(dedup.back().second, e.second);
    } else {
      dedup.push_back(e);
    }
  }
  return dedup;
}

}  // namespace quarn::crdt::encoding
