#include "engine/rpc/queue_arms.h"

#include <utility>
#include <vector>

#include "engine/dochost/doc_host.h"
#include "engine/dochost/queue_ops.h"
#include "engine/rpc/chat_streams.h"
#include "engine/rpc/streams.h"
#include "rpc/records/chat_params.h"
#include "rpc/records/params.h"
#include "rt/task.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarn::engine::rpc {

namespace {

namespace records = ::quarn::rpc::records;
using qrpc::RpcError;
using qrpc::RpcReply;
using dochost::QueueOps;

std::vector<dochost::AttachmentTransfer> transfers_of(const std::vector<records::AttachmentTransfer>& list) {
  std::vector<dochost::AttachmentTransfer> out;
  out.reserve(list.size());
  for (const auto& t : list) out.push_back({.upload_id = t.upload_id, .file_name = t.file_name});
  return out;
}

RpcError failed(const core::EngineError& error) { return RpcError::plain(error.message()); }

qrpc::HandleResult one_key(std::string_view key, json::Value value) {
  json::Object reply;
  reply.emplace(key, std::move(value));
  return RpcReply::value(std::move(reply));
}

// Blocking jobs are made in plain functions: g++ 12 miscompiles lambdas
// defined in a coroutine that capture its parameters.
using IdResult = std::expected<std::string, core::EngineError>;
using BoolResult = std::expected<bool, core::EngineError>;

std::function<IdResult()> message_job(std::shared_ptr<const QueueOps> queue, records::QueueMessageParams p) {
  return [queue = std::move(queue), p = std::move(p)] {
    return queue->queue_message_with_transfers(p.chat_id, p.text, p.attachments, p.hold_for_turn_end,
                                               transfers_of(p.transfers));
  };
}

std::function<IdResult()> command_job(std::shared_ptr<const QueueOps> queue, records::QueueCommandParams p) {
  return [queue = std::move(queue), p = std::move(p)] {
    return queue->queue_command_with_transfers(p.chat_id, p.command, transfers_of(p.transfers));
  };
}

std::function<BoolResult()> move_job(std::shared_ptr<const QueueOps> queue, records::QueuedMessageParams p) {
  return [queue = std::move(queue), p = std::move(p)] {
    return queue->move_queued_message(p.chat_id, p.id, p.to_index);
  };
}

std::function<BoolResult()> update_job(std::shared_ptr<const QueueOps> queue, records::QueuedMessageParams p) {
  return [queue = std::move(queue), p = std::move(p)] { return queue->update_queued_message(p.chat_id, p.id, p.text); };
}

std::function<dochost::DocHost::OpenResult()> open_job(std::shared_ptr<const dochost::DocHost> host,
                                                       std::string chat_id) {
  return [host = std::move(host), chat_id = std::move(chat_id)] { return host->open(chat_id); };
}

template <class T>
boost::asio::awaitable<T> on_blocking_pool(std::function<T()> job) {
  auto pending = rt::spawn_blocking(std::move(job));
  co_return co_await std::move(pending);
}

Async queue_message_arm(std::shared_ptr<const QueueOps> queue, json::Value params) {
  auto p = records::parse_params<records::QueueMessageParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  auto pending = on_blocking_pool(message_job(std::move(queue), std::move(*p)));
  auto id = co_await std::move(pending);
  if (!id) co_return std::unexpected(failed(id.error()));
  co_return one_key("id", json::Value(*id));
}

Async queue_command_arm(std::shared_ptr<const QueueOps> queue, json::Value params) {
  auto p = records::parse_params<records::QueueCommandParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  auto pending = on_blocking_pool(command_job(std::move(queue), std::move(*p)));
  auto id = co_await std::move(pending);
  if (!id) co_return std::unexpected(failed(id.error()));
  co_return one_key("commandId", json::Value(*id));
}

Async move_or_update_arm(std::shared_ptr<const QueueOps> queue, bool move, json::Value params) {
  auto p = records::parse_params<records::QueuedMessageParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  auto job = move ? move_job(std::move(queue), std::move(*p)) : update_job(std::move(queue), std::move(*p));
  auto pending = on_blocking_pool(std::move(job));
  auto changed = co_await std::move(pending);
  if (!changed) co_return std::unexpected(failed(changed.error()));
  co_return one_key("changed", json::Value(*changed));
}

Async watch_queue_arm(std::shared_ptr<const dochost::DocHost> host, json::Value params) {
  auto p = records::parse_params<records::ChatParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  auto pending = on_blocking_pool(open_job(std::move(host), std::move(p->chat_id)));
  auto handle = co_await std::move(pending);
  if (!handle) co_return std::unexpected(RpcError::plain(handle.error().message()));
  auto rx = (*handle)->watch_queue();
  // The handle keeps the chat open while the stream lives.
  std::vector<std::shared_ptr<void>> guards{*handle};
  co_return subscribe_stream<std::vector<doc::QueuedMessage>>(
      rx,
      [](const std::vector<doc::QueuedMessage>& list) -> StreamStep {
        return json::Value(json::Object{{"items", json::Codec<std::vector<doc::QueuedMessage>>::write(list)}});
      },
      std::move(guards));
}

using WaitingList = std::expected<std::vector<proto::WaitingMessage>, core::EngineError>;
using WaitingFn = std::function<WaitingList(const std::string&)>;

class WaitingFromFunction final : public WaitingMessagesSource {
 public:
  explicit WaitingFromFunction(WaitingFn fn) : fn_(std::move(fn)) {}
  WaitingList waiting_messages(const std::string& chat_id) override {
    return fn_(chat_id);
  }

 private:
  WaitingFn fn_;
};

std::function<std::expected<dochost::DocHost::WaitingMessages, dochost::OpenError>()> watch_waiting_job(
    std::shared_ptr<const dochost::DocHost> host, std::string chat_id) {
  return [host = std::move(host), chat_id = std::move(chat_id)] { return host->watch_waiting_messages(chat_id); };
}

Async watch_waiting_arm(std::shared_ptr<const dochost::DocHost> host, std::shared_ptr<WaitingMessagesSource> source,
                        json::Value params) {
  auto p = records::parse_params<records::ChatParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  auto pending = on_blocking_pool(watch_waiting_job(std::move(host), p->chat_id));
  auto watched = co_await std::move(pending);
  if (!watched) co_return std::unexpected(RpcError::plain(watched.error().message()));
  co_return RpcReply::stream(waiting_messages_stream(std::move(p->chat_id), std::move(watched->queue),
                                                     std::move(watched->held_sends), std::move(source)));
}

// The arms of operations owned elsewhere in the host: the record, the
// operation, the one-key reply.
using RowOp = std::function<QueueAnswer<bool>(std::string, std::string)>;

Async row_arm(RowOp op, std::string_view key, json::Value params) {
  auto p = records::parse_params<records::QueuedMessageParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  auto pending = op(std::move(p->chat_id), std::move(p->id));
  auto done = co_await std::move(pending);
  if (!done) co_return std::unexpected(failed(done.error()));
  co_return one_key(key, json::Value(*done));
}

template <class Record>
Async edit_arm(std::function<QueueAnswer<json::Value>(Record)> op, json::Value params) {
  auto p = records::parse_params<Record>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  auto pending = op(std::move(*p));
  auto outcome = co_await std::move(pending);
  if (!outcome) co_return std::unexpected(failed(outcome.error()));
  co_return RpcReply::value(std::move(*outcome));
}

Async finish_edit_arm(std::function<QueueAnswer<json::Value>(records::FinishQueuedMessageEditParams)> op,
                      json::Value params) {
  auto p = records::parse_params<records::FinishQueuedMessageEditParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  if (p->action == records::FinishQueuedMessageEditAction::kCommit && (!p->text || !p->expected_text_hash)) {
    co_return std::unexpected(RpcError::plain(std::string(records::kCommitNeedsText)));
  }
  auto pending = op(std::move(*p));
  auto outcome = co_await std::move(pending);
  if (!outcome) co_return std::unexpected(failed(outcome.error()));
  co_return RpcReply::value(std::move(*outcome));
}

Async stop_waiting_arm(std::function<QueueAnswer<bool>(std::string)> op, json::Value params) {
  auto p = records::parse_params<records::StopWaitingParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  auto pending = op(std::move(p->chat_id));
  auto stopped = co_await std::move(pending);
  if (!stopped) co_return std::unexpected(failed(stopped.error()));
  co_return one_key("stopped", json::Value(*stopped));
}

Async retry_delivery_arm(std::function<QueueAnswer<void>(std::string)> op, json::Value params) {
  auto p = records::parse_params<records::ChatParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  auto pending = op(std::move(p->chat_id));
  auto done = co_await std::move(pending);
  if (!done) co_return std::unexpected(failed(done.error()));
  co_return RpcReply::value(json::Object{});
}

Async remove_held_arm(RowOp op, json::Value params) {
  auto p = records::parse_params<records::RemoveHeldSendParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  auto pending = op(std::move(p->chat_id), std::move(p->id));
  auto removed = co_await std::move(pending);
  if (!removed) co_return std::unexpected(failed(removed.error()));
  co_return one_key("removed", json::Value(*removed));
}

// Installs `arm` over `op` for `method`, unless the op is missing.
template <class Op>
void install_arm(EngineRpc& service, std::string_view method, Op op, Async (*arm)(Op, json::Value)) {
  if (!op) return;
  service.set_handler(method, [op = std::move(op), arm](EngineRpc&, std::string_view, json::Value params) {
    return arm(op, std::move(params));
  });
}

Async move_arm(std::shared_ptr<const QueueOps> queue, json::Value params) {
  return move_or_update_arm(std::move(queue), true, std::move(params));
}
Async update_arm(std::shared_ptr<const QueueOps> queue, json::Value params) {
  return move_or_update_arm(std::move(queue), false, std::move(params));
}
Async remove_arm(RowOp op, json::Value params) { return row_arm(std::move(op), "removed", std::move(params)); }
Async send_now_arm(RowOp op, json::Value params) { return row_arm(std::move(op), "sent", std::move(params)); }

}  // namespace

void install_queue_arms(EngineRpc& service, QueueArmDeps deps) {
  install_arm(service, "QueueMessage", deps.queue, &queue_message_arm);
  install_arm(service, "QueueCommand", deps.queue, &queue_command_arm);
  install_arm(service, "MoveQueuedMessage", deps.queue, &move_arm);
  install_arm(service, "UpdateQueuedMessage", deps.queue, &update_arm);
  install_arm(service, "WatchQueue", deps.host, &watch_queue_arm);
  install_arm(service, "RemoveQueuedMessage", std::move(deps.remove_queued_message), &remove_arm);
  install_arm(service, "SendQueuedMessageNow", std::move(deps.send_queued_message_now), &send_now_arm);
  install_arm(service, "SteerQueuedMessageNow", std::move(deps.steer_queued_message_now), &send_now_arm);
  install_arm(service, "BeginQueuedMessageEdit", std::move(deps.begin_edit),
              &edit_arm<records::BeginQueuedMessageEditParams>);
  install_arm(service, "RenewQueuedMessageEdit", std::move(deps.renew_edit),
              &edit_arm<records::RenewQueuedMessageEditParams>);
  install_arm(service, "FinishQueuedMessageEdit", std::move(deps.finish_edit), &finish_edit_arm);
  install_arm(service, "StopWaiting", std::move(deps.stop_waiting), &stop_waiting_arm);
  install_arm(service, "RetryDelivery", std::move(deps.retry_delivery), &retry_delivery_arm);
  install_arm(service, "RemoveHeldSend", std::move(deps.remove_held_send), &remove_held_arm);
  if (deps.host && deps.waiting_messages) {
    auto source = std::make_shared<WaitingFromFunction>(std::move(deps.waiting_messages));
    service.set_handler("WatchWaitingMessages",
                        [host = deps.host, source](EngineRpc&, std::string_view, json::Value params) {
                          return watch_waiting_arm(host, source, std::move(params));
                        });
  }
}

}  // namespace quarn::engine::rpc
