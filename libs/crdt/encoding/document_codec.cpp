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

// The held changes beyond `since`, borrowed from the log in causal order
// (the order export_changes gives). Caller holds the document's lock.
std::vector<const internal::Change*> borrow_since(const internal::DocCore& core, const VersionVector& since) {
  std::vector<const internal::Change*> out;
  for (const auto& [peer, list] : core.log) {
    const Counter have = since.get(peer);
    auto it = std::upper_bound(list.begin(), list.end(), have,
                               [](Counter h, const internal::Change& c) { return h < c.end(); });
    for (; it != list.end(); ++it) out.push_back(&*it);
  }
  std::sort(out.begin(), out.end(), [](const internal::Change* a, const internal::Change* b) {
    return std::tie(a->lamport, a->id) < std::tie(b->lamport, b->id);
  });
  return out;
}

// The heads of a causally complete history: of each peer's last operation,
// those that no change names as a dependency. `ends[i]` is changes[i]->end().
Frontiers heads_of(const std::vector<const internal::Change*>& changes, const std::vector<Counter>& ends) {
  std::unordered_map<PeerId, OpId> last;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const OpId id{changes[i]->id.peer, ends[i] - 1};
    auto [it, fresh] = last.try_emplace(id.peer, id);
    if (!fresh && it->second.counter < id.counter) it->second = id;
  }
  for (const auto* c : changes) {
    for (const auto& d : c->deps) {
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
  const auto changes = borrow_since(*core_, VersionVector());
  // Version and heads come from the exported history itself.
  std::vector<Counter> ends;
  ends.reserve(changes.size());
  VersionVector vv;
  for (const auto* c : changes) {
    ends.push_back(c->end());
    vv.extend_to(c->id.peer, ends.back());
  }
  return encoding::encode_blob(encoding::BlobKind::kSnapshot, changes, vv, heads_of(changes, ends));
}

std::expected<std::vector<std::uint8_t>, CrdtError> Document::export_updates(const VersionVector& since) const {
  std::lock_guard l(core_->mu);
  const auto changes = borrow_since(*core_, since);
  return encoding::encode_blob(encoding::BlobKind::kUpdates, changes, VersionVector(), Frontiers());
}

std::expected<std::vector<std::uint8_t>, CrdtError> Document::export_peer_range(PeerId peer, Counter start,
                                                                               Counter end) const {
  std::lock_guard l(core_->mu);
  std::vector<const internal::Change*> changes;
  if (auto it = core_->log.find(peer); it != core_->log.end() && start < end) {
    const auto& list = it->second;
    auto c = std::upper_bound(list.begin(), list.end(), start,
                              [](Counter s, const internal::Change& ch) { return s < ch.end(); });
    for (; c != list.end() && c->id.counter < end; ++c) changes.push_back(&*c);
  }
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
