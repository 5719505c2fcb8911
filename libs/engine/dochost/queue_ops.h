// QueueOps: the write side of a chat's queue on this device. A person's
// message becomes a queued row of the chat's document, a remote command an
// entry of its commands list; a send that must wait for its files (or that
// must not overtake an earlier waiting send) is kept as a held send in the
// documents store instead, and the held-send worker writes it later.
//
//   QueueOps queue(host, {.store = store, .registry = registry, .neighbours = neighbours});
//   auto id = queue.queue_message_with_transfers("c1", "hello", {}, false, {});
//   auto cmd = queue.queue_command_with_transfers("c1", doc::CommandInterrupt{}, {});
//
// Every operation answers the engine's error: "doc: …" for the document,
// "store: …" for the documents store, the opening's own text for a chat that
// cannot be opened. A failed hold or append writes nothing else.
//
// Cheap to copy (a host reference and shared services). Safe from any
// thread; the operations block on the document and the store, so async
// callers run them on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doc/commands.h"
#include "doc/queue.h"
#include "engine/core/engine_error.h"
#include "engine/dochost/doc_host.h"
#include "engine/dochost/queue_ports.h"
#include "store/docs_store.h"
#include "store/held_send.h"

namespace quarn::engine::dochost {

using core::EngineError;

// Lifetimes of a command: seven days for a chat hosted by a Cloud machine,
// one day otherwise.
inline constexpr std::int64_t kCloudCommandLifetimeMs = 604'800'000;
inline constexpr std::int64_t kCommandLifetimeMs = 86'400'000;
// The margin given to the retry of a chat's dead sends when its waiting
// clocks restart: one hour.
inline constexpr std::int64_t kRestartClocksMarginMs = 3'600'000;

// True for a device id of a Cloud machine ("cloud-" first).
[[nodiscard]] bool is_cloud_device(std::string_view device_id);

// The engine error of a chat that could not be opened (same text).
[[nodiscard]] EngineError open_error(const OpenError& error);

// The services the queue operations use.
struct QueueServices {
  // The documents store the host opens chats from (held sends live there).
  std::shared_ptr<store::DocsStore> store{};
  // Null: the registry is not wired into the host.
  std::shared_ptr<QueueRegistry> registry{};
  QueueNeighbours neighbours{};
  // Wall-clock milliseconds since the epoch and fresh ids (tests fix them).
  // Empty: core::now_ms and core::new_id.
  std::function<std::int64_t()> now_ms{};
  std::function<std::string()> new_id{};
};

class QueueOps {
 public:
  QueueOps(DocHost host, QueueServices services);

  // Queues a person's message (or holds it); answers its id.
  [[nodiscard]] std::expected<std::string, EngineError> queue_message_with_transfers(
      std::string_view chat_id, std::string_view text, std::vector<std::string> attachments, bool hold_for_turn_end,
      std::vector<AttachmentTransfer> transfers) const;

  // Writes a remote command (or holds a run or steer); answers the command's
  // id, or the held send's id.
  [[nodiscard]] std::expected<std::string, EngineError> queue_command_with_transfers(
      std::string_view chat_id, const doc::SessionCommandPayload& payload,
      std::vector<AttachmentTransfer> transfers) const;

  // Moves a queued row; true when it moved (the queue is then republished).
  [[nodiscard]] std::expected<bool, EngineError> move_queued_message(std::string_view chat_id,
                                                                     std::string_view message_id,
                                                                     std::size_t to_index) const;
  // Replaces a queued row's text; true when it changed (then republished).
  [[nodiscard]] std::expected<bool, EngineError> update_queued_message(std::string_view chat_id,
                                                                       std::string_view message_id,
                                                                       std::string_view text) const;

  // Starts the task that ends the row's edit lease once it expires, when it
  // is still the same lease.
  void arm_queue_edit_expiry(std::shared_ptr<ChatDocHandle> handle, std::string row_id, std::string lease_id,
                             std::int64_t expires_at_ms) const;

  // Restarts the clocks of the chat's waiting sends: retries its dead sends
  // with a margin of one hour when the registry has a row for the chat.
  [[nodiscard]] std::expected<void, EngineError> restart_waiting_clocks(std::string_view chat_id) const;

  // Keeps a send in the documents store until its files have travelled;
  // stored once per id. Republishes the held sends and starts the chat's
  // held-send worker.
  [[nodiscard]] std::expected<void, EngineError> hold_send(std::string_view id, std::string_view chat_id,
                                                           store::HeldBody body,
                                                           const std::vector<AttachmentTransfer>& transfers,
                                                           bool also_peer) const;

  // The lifetime of a command of the chat (see the constants above).
  [[nodiscard]] std::int64_t command_lifetime_ms(std::string_view chat_id) const;

  const DocHost& host() const { return host_; }
  const QueueServices& services() const { return services_; }
  std::int64_t now_ms() const;
  std::string new_id() const;

 private:
  // Whether a send must wait as a held send, and its route when so.
  struct HoldDecision {
    bool hold = false;
    AttachmentRoute route = AttachmentRoute::kDirect;
  };
  std::expected<HoldDecision, EngineError> decide_hold(std::string_view chat_id,
                                                       const std::vector<AttachmentTransfer>& transfers) const;
  AttachmentRoute route_of(std::string_view chat_id) const;
  void unarchive(std::string_view chat_id) const;

  DocHost host_;
  QueueServices services_;
};

// The held uploads of a send's transfers, one to one.
[[nodiscard]] std::vector<store::HeldUpload> held_uploads(const std::vector<AttachmentTransfer>& transfers);

// The number of rows at the head of the queue already handed to the running
// turn as steers; then notes `message_id` as steered. Prunes steered ids no
// longer queued. Holds the handle's steer lock throughout.
[[nodiscard]] std::size_t steer_slot(ChatDocHandle& handle, std::string_view message_id);

// Writes the person's message into the transcript as a complete user entry
// (one text part "t0"); nothing when an entry with the id exists.
[[nodiscard]] std::expected<void, EngineError> write_user_message(ChatDocHandle& handle, std::string_view entry_id,
                                                                  std::string_view text, std::int64_t created_at_ms);

}  // namespace quarn::engine::dochost
