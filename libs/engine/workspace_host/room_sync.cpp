#include "engine/workspace_host/room_sync.h"

#include "crdt/encoding/blob_meta.h"

namespace quarn::engine::workspace_host {

std::vector<std::string> obligations_to_retire(std::vector<std::pair<std::string, std::vector<std::uint8_t>>> rejected,
                                               const crdt::VersionVector& checkpoint) {
  std::vector<std::string> out;
  for (auto& [id, bytes] : rejected) {
    auto meta = crdt::encoding::read_blob_meta(bytes);
    std::vector<std::uint8_t>().swap(bytes);
    if (!meta) continue;
    // Only a checkpoint that holds every change of the batch discharges it; a
    // concurrent one lacks some of them.
    const crdt::VersionOrder order = checkpoint.compare(meta->end);
    if (order == crdt::VersionOrder::Equal || order == crdt::VersionOrder::Newer) out.push_back(std::move(id));
  }
  return out;
}

}  // namespace quarn::engine::workspace_host
