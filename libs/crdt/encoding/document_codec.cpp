// The byte forms of Document's exchange: snapshots, updates and their import.
#include <unordered_map>

#include "crdt/document.h"
#include "crdt/encoding/change_codec.h"

namespace quarn::crdt {
namespace {

// The heads of a causally complete history: of each peer's last operation,
// those that no change names as a dependency.
Frontiers heads_of(const std::vector<internal::Change>& changes) {
  std::unordered_map<PeerId, OpId> last;
  for (const auto& c : changes) {
    auto [it, fresh] = last.try_emplace(c.id.peer, c.last_id());
    if (!fresh && it->second.counter < c.last_id().counter) it->second = c.last_id();
  }
  for (const auto& c : changes) {
    for (const auto& d : c.deps) {
      auto it = last.find(d.peer);
      if (it != last.end() && it->second == d) last.erase(it);
    }
  }
  std::vector<OpId> ids;
  ids.reserve(last.size());
  for (const auto& [peer, id] : last) ids.push_back(id);
  return Frontiers(std::move(ids));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, CrdtError> Document::export_snapshot() const {
  // Version and heads are computed from the exported history itself, so they
  // match it even when another thread commits meanwhile.
  auto changes = export_changes(VersionVector());
  VersionVector vv;
  for (const auto& c : changes) vv.extend_to(c.id.peer, c.end());
  return encoding::encode_blob(encoding::BlobKind::kSnapshot, changes, vv, heads_of(changes));
}

std::expected<std::vector<std::uint8_t>, CrdtError> Document::export_updates(const VersionVector& since) const {
  auto changes = export_changes(since);
  return encoding::encode_blob(encoding::BlobKind::kUpdates, changes, VersionVector(), Frontiers());
}

std::expected<ImportStatus, CrdtError> Document::import(std::span<const std::uint8_t> bytes,
                                                       std::string_view origin) {
  auto blob = encoding::decode_blob(bytes);
  if (!blob) return std::unexpected(blob.error());
  return import_changes(std::move(blob->changes), origin);
}

}  // namespace quarn::crdt
