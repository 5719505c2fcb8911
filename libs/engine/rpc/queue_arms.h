// The arms of the message-queue methods: each reads its parameter record,
// calls the document host's queue operation (on the blocking pool) and
// shapes the reply:
//   QueueMessage {"id"}, QueueCommand {"commandId"}, MoveQueuedMessage and
//   UpdateQueuedMessage {"changed"}, RemoveQueuedMessage and RemoveHeldSend
//   {"removed"}, SendQueuedMessageNow and SteerQueuedMessageNow {"sent"},
//   StopWaiting {"stopped"}, RetryDelivery {}, the edit-lease methods their
//   outcome, WatchQueue the queue stream {"items": [...]}, WatchWaitingMessages
//   the waiting-messages stream {"items": [...]}.
// A record that fails to read answers "bad params: …" and changes nothing;
// an operation's error answers its text.
//
//   install_queue_arms(*service, QueueArmDeps{.host = host, .queue = queue});
//
// Installed while the engine assembles. An operation left empty in the deps
// installs no arm: the dispatcher answers its not-built error.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.h"
#include "engine/core/engine_error.h"
#include "engine/rpc/engine_rpc.h"
#include "proto/workspace_records.h"
#include "rpc/records/queue_params.h"

namespace quarn::engine::dochost {
class DocHost;
class QueueOps;
}  // namespace quarn::engine::dochost

namespace quarn::engine::rpc {

template <class R>
using QueueAnswer = boost::asio::awaitable<std::expected<R, core::EngineError>>;

struct QueueArmDeps {
  // WatchQueue opens the chat through the host.
  std::shared_ptr<const dochost::DocHost> host{};
  // QueueMessage, QueueCommand, MoveQueuedMessage, UpdateQueuedMessage.
  std::shared_ptr<const dochost::QueueOps> queue{};
  // The host's remove, send-now and steer-now of a queued row (chat id, row id).
  std::function<QueueAnswer<bool>(std::string chat_id, std::string id)> remove_queued_message{};
  std::function<QueueAnswer<bool>(std::string chat_id, std::string id)> send_queued_message_now{};
  std::function<QueueAnswer<bool>(std::string chat_id, std::string id)> steer_queued_message_now{};
  // The edit leases; each answers its outcome record as JSON.
  std::function<QueueAnswer<json::Value>(::quarn::rpc::records::BeginQueuedMessageEditParams)> begin_edit{};
  std::function<QueueAnswer<json::Value>(::quarn::rpc::records::RenewQueuedMessageEditParams)> renew_edit{};
  std::function<QueueAnswer<json::Value>(::quarn::rpc::records::FinishQueuedMessageEditParams)> finish_edit{};
  // The sessions engine's stop of a chat's waiting (chat id).
  std::function<QueueAnswer<bool>(std::string chat_id)> stop_waiting{};
  // The retry of a chat's dead sends, without an attempt id (chat id).
  std::function<QueueAnswer<void>(std::string chat_id)> retry_delivery{};
  // The removal of a held send (chat id, held send id).
  std::function<QueueAnswer<bool>(std::string chat_id, std::string id)> remove_held_send{};
  // The chat's waiting messages (blocking; run on the blocking pool). With
  // `host`, WatchWaitingMessages recomputes them whenever the chat's queue or
  // the host's held sends change.
  std::function<std::expected<std::vector<proto::WaitingMessage>, core::EngineError>(const std::string& chat_id)>
      waiting_messages{};
};

// Installs the arm of every method whose operation the deps provide.
void install_queue_arms(EngineRpc& service, QueueArmDeps deps);

}  // namespace quarn::engine::rpc
