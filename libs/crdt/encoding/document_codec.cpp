// The byte forms of Document's exchange: snapshots, updates and their import.
#include <algorithm>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "crdt/document.h"
#include "crdt/encoding/change_codec.h"
#include "crdt/encoding/state_codec.h"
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

std::expected<std::vector<std::uint8_t>, CrdtError> history_snapshot(internal::DocCore& core) {
  auto changes = core.log.since(VersionVector());
  if (!changes) return std::unexpected(changes.error());
  // Version and heads come from the exported history itself.
  std::vector<Counter> ends;
  ends.reserve(changes->size());
  VersionVector vv;
  for (const auto& c : *changes) {
    ends.push_back(c.end());
    vv.extend_to(c.id.peer, ends.back());
  }
  return encoding::encode_blob(encoding::BlobKind::kSnapshot, *changes, vv, heads_of(*changes, ends));
}

// A state snapshot into a blank document: the state is taken as it is, the
// history held back. Returns nullopt when the document is not blank (any
// more), so the caller merges the history instead.
std::optional<std::expected<ImportStatus, CrdtError>> load_state(const std::shared_ptr<internal::DocCore>& core,
                                                                 std::span<const std::uint8_t> bytes,
                                                                 std::string_view origin) {
  std::lock_guard emit(core->emit_mu);
  core->commit_and_deliver();
  std::optional<EventBatch> loaded;
  {
    std::lock_guard l(core->mu);
    if (!core->blank()) return std::nullopt;
  }
  auto state = encoding::decode_state_snapshot(bytes);
  if (!state) return std::unexpected(state.error());
  std::expected<ImportStatus, CrdtError> status;
  {
    std::lock_guard l(core->mu);
    if (!core->blank()) return std::nullopt;
    status = core->adopt_state(std::move(state->containers), std::move(state->meta.end),
                               std::move(state->meta.frontiers), state->next_lamport, std::move(state->history),
                               origin, &loaded);
  }
  if (loaded) core->deliver(*loaded);
  return status;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, CrdtError> Document::export_snapshot(SnapshotKind kind) const {
  std::lock_guard l(core_->mu);
  if (kind == SnapshotKind::History || (core_->txn && !core_->txn->ops.empty())) return history_snapshot(*core_);
  return encoding::encode_state_snapshot(*core_);
}

std::expected<std::vector<std::uint8_t>, CrdtError> Document::export_updates(const VersionVector& since) const {
  std::lock_guard l(core_->mu);
  auto changes = core_->log.since(since);
  if (!changes) return std::unexpected(changes.error());
  return encoding::encode_blob(encoding::BlobKind::kUpdates, *changes, VersionVector(), Frontiers());
}

std::expected<std::vector<std::uint8_t>, CrdtError> Document::export_peer_range(PeerId peer, Counter start,
                                                                               Counter end) const {
  std::lock_guard l(core_->mu);
  auto changes = core_->log.peer_range(peer, start, end);
  if (!changes) return std::unexpected(changes.error());
  return encoding::encode_blob(encoding::BlobKind::kUpdates, *changes, VersionVector(), Frontiers());
}

std::expected<ImportStatus, CrdtError> Document::import(std::span<const std::uint8_t> bytes,
                                                       std::string_view origin) {
  if (bytes.size() > 4 && bytes[4] == encoding::kStateFormatVersion) {
    if (auto loaded = load_state(core_, bytes, origin)) return std::move(*loaded);
  }
  // Change lists, and the history of a state snapshot merged into a
  // document that holds something.
  auto blob = encoding::decode_blob(bytes);
  if (!blob) return std::unexpected(blob.error());
  // The decoder validated every change already.
  return internal::import_into(core_, std::move(blob->changes), origin, true);
}

}  // namespace quarn::crdt
