// The JSON-RPC line client's requests, notifications and answers: they queue
// lines for the writer task (rpc_client_io.cpp) and await the replies the
// reader task hands back.
#include "harness/rpc_client.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <mutex>
#include <utility>

#include <spdlog/logger.h>

#include "base/json/writer.h"
#include "harness/internal/rpc_client_shared.h"

namespace quarn::harness::jsonrpc {

namespace asio = boost::asio;

namespace {

using internal::kStdinClosed;
using internal::rpc_log;

constexpr std::string_view kExited = "app-server exited before responding";

HarnessError request_failure(std::string_view method, std::string_view reason) {
  std::string text(method);
  text += ": ";
  text += reason;
  return HarnessError::protocol(std::move(text));
}

std::expected<std::string, json::WriteError> request_line(std::int64_t id, std::string_view method,
                                                          json::Value params) {
  json::Object o;
  o.emplace("jsonrpc", "2.0");
  o.emplace("id", id);
  o.emplace("method", method);
  o.emplace("params", std::move(params));
  return json::try_write(json::Value(std::move(o)));
}

// Queues one line; false when the writer has ended or the message cannot be
// written (nested too deeply), in which case nothing is sent.
asio::awaitable<bool> send_message(std::shared_ptr<internal::ClientShared> shared, json::Object o) {
  auto line = json::try_write(json::Value(std::move(o)));
  if (!line) {
    rpc_log()->debug("outgoing message not written: {}", line.error().what());
    co_return false;
  }
  auto sent = co_await shared->lines.send(std::move(*line));
  co_return sent.has_value();
}

}  // namespace

PendingRequest::PendingRequest(std::string method, rt::OneshotReceiver<Reply> slot)
    : method_(std::move(method)), state_(std::move(slot)) {}
PendingRequest::PendingRequest(std::string method, HarnessError failed)
    : method_(std::move(method)), state_(std::move(failed)) {}

asio::awaitable<std::expected<json::Value, HarnessError>> PendingRequest::wait() && {
  if (auto* failed = std::get_if<HarnessError>(&state_)) co_return std::unexpected(std::move(*failed));
  auto reply = co_await std::get<rt::OneshotReceiver<Reply>>(state_).recv();
  if (!reply) co_return std::unexpected(request_failure(method_, kExited));
  if (!*reply) co_return std::unexpected(request_failure(method_, reply->error()));
  co_return std::move(**reply);
}

asio::awaitable<PendingRequest> RpcClient::request_now(std::string method, json::Value params) const {
  // The client's state stays alive while this waits, whatever becomes of `this`.
  const std::shared_ptr<internal::ClientShared> shared = shared_;
  const std::int64_t id = shared->next_id.fetch_add(1) + 1;
  auto [slot_tx, slot_rx] = rt::oneshot<Reply>();
  {
    std::lock_guard lock(shared->pending->mu);
    if (shared->closed->load()) {
      auto failure = request_failure(method, kExited);
      co_return PendingRequest(std::move(method), std::move(failure));
    }
    shared->pending->slots.insert_or_assign(id, std::move(slot_tx));
  }
  // Withdraws the slot when the send fails or the caller is cancelled while
  // waiting for room.
  struct Withdraw {
    PendingTable& pending;
    std::int64_t id;
    bool armed = true;
    ~Withdraw() {
      if (!armed) return;
      std::lock_guard lock(pending.mu);
      pending.slots.erase(id);
    }
  } withdraw{*shared->pending, id};
  auto line = request_line(id, method, std::move(params));
  if (!line) {
    auto failure = request_failure(method, line.error().what());
    co_return PendingRequest(std::move(method), std::move(failure));
  }
  auto sent = co_await shared->lines.send(std::move(*line));
  if (!sent) {
    auto failure = request_failure(method, kStdinClosed);
    co_return PendingRequest(std::move(method), std::move(failure));
  }
  withdraw.armed = false;
  co_return PendingRequest(std::move(method), std::move(slot_rx));
}

asio::awaitable<std::expected<json::Value, HarnessError>> RpcClient::request(std::string method,
                                                                            json::Value params) const {
  PendingRequest pending = co_await request_now(std::move(method), std::move(params));
  co_return co_await std::move(pending).wait();
}

asio::awaitable<bool> RpcClient::notify(std::string method, std::optional<json::Value> params) const {
  json::Object o;
  o.emplace("jsonrpc", "2.0");
  o.emplace("method", method);
  if (params) o.emplace("params", std::move(*params));
  co_return co_await send_message(shared_, std::move(o));
}

asio::awaitable<bool> RpcClient::respond(json::Value id, json::Value result) const {
  json::Object o;
  o.emplace("jsonrpc", "2.0");
  o.emplace("id", std::move(id));
  o.emplace("result", std::move(result));
  co_return co_await send_message(shared_, std::move(o));
}

asio::awaitable<bool> RpcClient::respond_error(json::Value id, std::int64_t code, std::string message) const {
  json::Object error;
  error.emplace("code", code);
  error.emplace("message", message);
  json::Object o;
  o.emplace("jsonrpc", "2.0");
  o.emplace("id", std::move(id));
  o.emplace("error", std::move(error));
  co_return co_await send_message(shared_, std::move(o));
}

std::size_t RpcClient::waiting_senders() const { return shared_->lines.waiting_senders(); }

VoiceSubscription RpcClient::subscribe_voice(std::function<void()> stop_hook) const {
  auto [tx, rx] = rt::bounded<Incoming>(kVoiceCapacity);
  auto closed = std::make_shared<std::atomic<bool>>(false);
  std::optional<internal::VoiceRouter> replaced;
  {
    std::lock_guard lock(shared_->voice->mu);
    replaced = std::exchange(shared_->voice->router, internal::VoiceRouter{std::move(tx), closed, std::move(stop_hook)});
  }
  return VoiceSubscription{std::move(rx), std::move(closed)};
}

void RpcClient::unsubscribe_voice(const std::shared_ptr<std::atomic<bool>>& closed) const {
  std::optional<internal::VoiceRouter> removed;
  std::lock_guard lock(shared_->voice->mu);
  if (shared_->voice->router && shared_->voice->router->closed == closed) {
    removed = std::exchange(shared_->voice->router, std::nullopt);
  }
}

void RpcClient::stop() const { shared_->stop.cancel(); }

bool RpcClient::is_closed() const { return shared_->closed->load(); }

}  // namespace quarn::harness::jsonrpc
