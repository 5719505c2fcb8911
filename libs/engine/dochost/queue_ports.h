// What the queue operations use of services built elsewhere: the registry
// row of a chat as the queue reads it, the attachment route, and the
// deliveries, relays, wakes and held-send workers that a send starts. The
// engine's assembly wires the real ones; tests wire doubles.
//
//   QueueNeighbours n;
//   n.attachment_route = [](std::string_view) { return AttachmentRoute::kDirect; };
//   n.relay_command = [](std::string chat, doc::SessionCommandEntry e, std::vector<AttachmentTransfer> t)
//       -> boost::asio::awaitable<void> { co_return; };
//
// Every member may be left empty; its comment says what an empty one does.
// Implementations must be safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "doc/commands.h"
#include "engine/core/engine_error.h"
#include "proto/entities.h"

namespace quarn::engine::dochost {

class ChatDocHandle;

// One upload staged in this device's uploads store that rides with a send.
struct AttachmentTransfer {
  std::string upload_id{};
  std::string file_name{};
  friend bool operator==(const AttachmentTransfer&, const AttachmentTransfer&) = default;
};

// How a chat's attachments reach its host device.
enum class AttachmentRoute {
  kStore,     // a Cloud host that takes them from the edge's attachment store
  kPeerLink,  // a Cloud host whose capabilities are not known
  kDirect,    // every other case
};

// A chat's registry row as the queue reads it.
struct QueueChatRow {
  // The chat's host device.
  std::string host_device{};
  std::optional<std::string> cwd{};
  // Absent when the row carries no configuration.
  std::optional<proto::ChatConfig> config{};
};

// The account registry (the workspace host) as the queue uses it.
class QueueRegistry {
 public:
  virtual ~QueueRegistry() = default;
  // The chat's row; none when the registry has no such chat; the read error's text.
  virtual std::expected<std::optional<QueueChatRow>, std::string> chat_row(std::string_view chat_id) = 0;
  // Writes the context into the chat's row (and republishes the chat lists).
  virtual std::expected<void, std::string> set_chat_source_context(
      std::string_view chat_id, const proto::ConversationSourceContext& context) = 0;
};

// The deliveries and wakes a send starts. Tasks returned here are started on
// the host's runtime and end with its shutdown signal.
struct QueueNeighbours {
  // The chat's attachment route. Empty: always direct.
  std::function<AttachmentRoute(std::string_view chat_id)> attachment_route;
  // The attachment delivery of an appended message: pushes the files to the
  // chat's host when another device hosts it. Empty: nothing is delivered.
  std::function<boost::asio::awaitable<void>(std::string chat_id, std::vector<AttachmentTransfer> transfers)>
      deliver_queued_attachments;
  // The relay of an appended command (its files first, then the entry) to a
  // remote host. Empty: nothing is relayed.
  std::function<boost::asio::awaitable<void>(std::string chat_id, doc::SessionCommandEntry entry,
                                             std::vector<AttachmentTransfer> transfers)>
      relay_command;
  // Asks the edge to wake the chat's host when it is another device. Empty: no wake.
  std::function<void(std::string_view chat_id)> nudge_remote_host;
  // Un-archives the chat a person sends to. Empty: nothing.
  std::function<void(std::string_view chat_id)> unarchive_on_send;
  // Republishes every held send. Empty: nothing.
  std::function<void()> publish_held_sends;
  // Starts the chat's held-send worker unless one runs. Empty: nothing.
  std::function<void(std::string_view chat_id)> start_held_send_worker;
  // Retries the chat's dead sends with the given margin (ms). Empty: nothing to retry.
  std::function<std::expected<void, core::EngineError>(std::string_view chat_id, std::int64_t margin_ms)> retry_send;
  // Ends the edit lease of a queued row when it is still the given one (run
  // when the lease's time is up). Empty: the lease is left alone.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<ChatDocHandle> handle, std::string row_id,
                                             std::string lease_id, std::int64_t expires_at_ms)>
      end_edit_lease;
};

}  // namespace quarn::engine::dochost
