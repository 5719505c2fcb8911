// The byte forms of Document's exchange: snapshots, updates and their import.
#include <algorithm>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "crdt/document.h"
#include "crdt/encoding/change_codec.h"
#include "crdt/internal/doc_core.h"

namespace quarn::crdt {
namespace {

// The heads of a causally complete history: of each peer's last operation,
// those that no change names as a dependency. `ends[i]` is changes[i]->end().
Frontiers heads_of(const std::vector<internal::Change>& changes, const std::vector<Counter>& ends) {
  std::unordered_map<PeerId, OpId> last;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const OpId id{changes[i].id.peer, ends[i] - 1};
    auto [it, fresh] = last.try_emplace(id.peer, id);
    if (!fresh && it->second.counter < id.counter) it->second = id;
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
  std::lock_guard l(core_->mu);
  const auto changes = core_->log.since(VersionVector());
  // Version and heads come from the exported history itself.
  std::vector<Counter> ends;
  ends.reserve(changes.size());
  VersionVector vv;
  for (const auto& c : changes) {
    ends.push_back(c.end());
    vv.extend_to(c.id.peer, ends.back());
  }
  return encoding::encode_blob(encoding::BlobKind::kSnapshot, changes, vv, heads_of(changes, ends));
}

std::expected<std::vector<std::uint8_t>, CrdtError> Document::export_updates(const VersionVector& since) const {
  std::lock_guard l(core_->mu);
  const auto changes = core_->log.since(since);
  return encoding::encode_blob(encoding::BlobKind::kUpdates, changes, VersionVector(), Frontiers());
}

std::expected<std::vector<std::uint8_t>, CrdtError> Document::export_peer_range(PeerId peer, Counter start,
                                                                               Counter end) const {
  std::lock_guard l(core_->mu);
  const auto changes = core_->log.peer_range(peer, start, end);
  return encoding::encode_blob(encoding::BlobKind::kUpdates, changes, VersionVector(), Frontiers());
}

std::expected<ImportStatus, CrdtError> Document::import(std::span<const std::uint8_t> bytes,
                                                       std::string_view origin) {
  auto blob = encoding::decode_blob(bytes);
  if (!blob) return std::unexpected(blob.error());
  // The decoder validated every change already.
  return internal::import_into(core_, std::move(blob->changes), origin, true);
}

}  // namespace quarn::crdt
