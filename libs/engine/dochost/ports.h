// The services the document host calls, each behind the few calls it makes
// of them, so that the host is built and tested before (and apart from) the
// services themselves. The engine's assembly wires the real ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/version.h"
#include "proto/harness_id.h"

namespace quarn::engine::dochost {

// One upload batch of a chat's local changes: a fresh batch id and the
// update bytes.
struct UpdateBatch {
  std::string id;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const UpdateBatch&, const UpdateBatch&) = default;
};

// What the host reads of a chat's registry row.
struct ChatRow {
  // The chat's room generation; absent in rows written before rooms existed.
  std::optional<std::uint32_t> room_gen;
};

// The workspace host: the account registry of chats and spaces.
class WorkspaceHost {
 public:
  virtual ~WorkspaceHost() = default;
  // The chat's registry row; none when the registry has no row for it.
  virtual std::expected<std::optional<ChatRow>, std::string> chat(std::string_view chat_id) = 0;
  virtual std::expected<void, std::string> set_chat_room_gen(std::string_view chat_id, std::uint32_t gen) = 0;
  // False when another device hosts the chat.
  virtual bool is_host(std::string_view chat_id) = 0;
  // The harness of the chat's configuration, when it has one.
  virtual std::optional<proto::HarnessId> chat_harness(std::string_view chat_id) = 0;
};

// The sessions engine (runs of chats).
class SessionsEngine {
 public:
  virtual ~SessionsEngine() = default;
  virtual bool any_active() = 0;
};

// The room client of a chat that syncs through the edge.
class ChatClient {
 public:
  virtual ~ChatClient() = default;
  // Queues one batch for upload to the chat's room.
  virtual void enqueue_batch(const UpdateBatch& batch) = 0;
  // Sends a liveness probe to the room.
  virtual void probe() = 0;
};

// The relay state of a chat relayed between devices.
class ChatRelayState {
 public:
  virtual ~ChatRelayState() = default;
  // Offers a local batch to the relay; true when the relay carries the chat's traffic.
  virtual bool publish(const UpdateBatch& batch) = 0;
  // The later of the relay's two activity times, on the monotonic clock.
  virtual std::chrono::steady_clock::time_point latest_activity() = 0;
  // After a quiet spell: whether the relay's own flags (and, when it owes a
  // checkpoint, whether its saved checkpoint covers `doc_version`) let it settle.
  virtual bool settled_when_quiet(const crdt::VersionVector& doc_version) = 0;
};

}  // namespace quarn::engine::dochost
