#include "crdt/version.h"

#include <algorithm>
#include <charconv>

#include "crdt/encoding/vv_codec.h"

namespace quarn::crdt {

std::string_view version_order_name(VersionOrder order) {
  switch (order) {
    case VersionOrder::Equal: return "equal";
    case VersionOrder::Newer: return "newer";
    case VersionOrder::Older: return "older";
    case VersionOrder::Concurrent: return "concurrent";
  }
  return "concurrent";
}

namespace {
auto find_peer(const std::vector<std::pair<PeerId, Counter>>& v, PeerId peer) {
  return std::lower_bound(v.begin(), v.end(), peer, [](const auto& e, PeerId p) { return e.first < p; });
}
}  // namespace

Counter VersionVector::get(PeerId peer) const {
  auto it = find_peer(entries_, peer);
  return it != entries_.end() && it->first == peer ? it->second : 0;
}

void VersionVector::set(PeerId peer, Counter end) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), peer,
                             [](const auto& e, PeerId p) { return e.first < p; });
  bool found = it != entries_.end() && it->first == peer;
  if (end <= 0) {
    if (found) entries_.erase(it);
  } else if (found) {
    it->second = end;
  } else {
    entries_.insert(it, {peer, end});
  }
}

void VersionVector::extend_to(PeerId peer, Counter end) {
  if (end > get(peer)) set(peer, end);
}

std::uint64_t VersionVector::total() const {
  std::uint64_t sum = 0;
  for (auto& [p, c] : entries_) sum += static_cast<std::uint64_t>(c);
  return sum;
}

VersionOrder VersionVector::compare(const VersionVector& other) const {
  bool greater = false, less = false;
  std::size_t i = 0, j = 0;
  const auto& a = entries_;
  const auto& b = other.entries_;
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && a[i].first < b[j].first)) {
      greater = true;
      ++i;
    } else if (i == a.size() || b[j].first < a[i].first) {
      less = true;
      ++j;
    } else {
      if (a[i].second > b[j].second) greater = true;
      if (a[i].second < b[j].second) less = true;
      ++i;
      ++j;
    }
  }
  if (greater && less) return VersionOrder::Concurrent;
  if (greater) return VersionOrder::Newer;
  if (less) return VersionOrder::Older;
  return VersionOrder::Equal;
}

void VersionVector::merge(const VersionVector& other) {
  for (auto& [p, c] : other.entries_) extend_to(p, c);
}

std::vector<std::uint8_t> VersionVector::encode() const {
  encoding::ByteWriter w;
  encoding::write_vv_entries(w, {entries_.begin(), entries_.end()});
  return w.take();
}

std::expected<VersionVector, CrdtError> VersionVector::decode(std::span<const std::uint8_t> bytes) {
  encoding::ByteReader r(bytes);
  auto entries = encoding::read_vv_entries(r);
  if (!r.ok()) return std::unexpected(CrdtError(CrdtError::Kind::Decode, "version vector: " + r.error()));
  VersionVector vv;
  vv.entries_.assign(entries.begin(), entries.end());
  return vv;
}

std::size_t VersionVector::hash() const {
  std::size_t h = 0xcbf29ce484222325ull;
  for (auto& [p, c] : entries_) {
    h = (h ^ std::hash<std::uint64_t>{}(p)) * 0x100000001b3ull;
    h = (h ^ static_cast<std::uint32_t>(c)) * 0x100000001b3ull;
  }
  return h;
}

std::string VersionVector::to_string() const {
  std::string out = "{";
  bool first = true;
  for (auto& [p, c] : entries_) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(p) + ": " + std::to_string(c);
  }
  return out + "}";
}

Frontiers::Frontiers(std::vector<OpId> ids) : ids_(std::move(ids)) {
  std::sort(ids_.begin(), ids_.end());
  ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
}

std::string Frontiers::to_string() const {
  std::string out;
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    if (i) out += ',';
    out += ids_[i].to_string();
  }
  return out;
}

std::optional<Frontiers> Frontiers::parse(std::string_view text) {
  std::vector<OpId> ids;
  if (text.empty()) return Frontiers();
  while (true) {
    auto comma = text.find(',');
    auto item = text.substr(0, comma);
    auto at = item.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    OpId id;
    auto c = item.substr(0, at), p = item.substr(at + 1);
    auto r1 = std::from_chars(c.data(), c.data() + c.size(), id.counter);
    auto r2 = std::from_chars(p.data(), p.data() + p.size(), id.peer);
    if (c.empty() || p.empty() || r1.ec != std::errc() || r1.ptr != c.data() + c.size() ||
        r2.ec != std::errc() || r2.ptr != p.data() + p.size() || id.counter < 0)
      return std::nullopt;
    ids.push_back(id);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return Frontiers(std::move(ids));
}

std::size_t Frontiers::hash() const {
  std::size_t h = 0xcbf29ce484222325ull;
  for (auto& id : ids_) h = (h ^ std::hash<OpId>{}(id)) * 0x100000001b3ull;
  return h;
}

}  // namespace quarn::crdt
