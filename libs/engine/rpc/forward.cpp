#include "engine/rpc/forward.h"

#include <utility>

#include "engine/rpc/methods.h"
#include "rpc/client.h"
#include "rt/time.h"

namespace quarn::engine::rpc {
namespace {

using qrpc::RpcError;

bool breaks_link(const RpcError& e) {
  return e.kind() == RpcError::Kind::transport || e.kind() == RpcError::Kind::closed;
}

// A subscription on another device, handed on item by item; dropping it
// cancels the stream there. It keeps the link's client alive.
class ForwardedStream final : public qrpc::ValueStream {
 public:
  ForwardedStream(std::shared_ptr<qrpc::RpcClient> client, qrpc::RpcSubscription sub)
      : client_(std::move(client)), sub_(std::move(sub)) {}
  boost::asio::awaitable<std::optional<json::Value>> next() override { co_return co_await sub_.next(); }

 private:
  std::shared_ptr<qrpc::RpcClient> client_;
  qrpc::RpcSubscription sub_;  // declared last: cancelled before the client goes
};

}  // namespace

Async forward_to_device(const EngineRpc& engine, std::string device, std::string method, json::Value params) {
  const std::shared_ptr<LinkCache> links = engine.links();
  if (!links) {
    co_return std::unexpected(
        RpcError::plain("cannot reach device " + device + ": remote routing unavailable (offline)"));
  }
  auto linked = co_await links->client(device);
  if (!linked) co_return std::unexpected(std::move(linked.error()));
  std::shared_ptr<qrpc::RpcClient> client = std::move(*linked);

  if (is_stream_method(method)) {
    std::expected<qrpc::RpcSubscription, RpcError> sub = std::unexpected(RpcError::closed());
    if (is_confirmed_stream_method(method)) {
      sub = co_await client->subscribe_confirmed(method, std::move(params));
    } else {
      sub = co_await client->subscribe(method, std::move(params));
    }
    if (!sub) {
      if (breaks_link(sub.error())) links->invalidate(device);
      co_return std::unexpected(std::move(sub.error()));
    }
    co_return qrpc::RpcReply::stream(std::make_unique<ForwardedStream>(std::move(client), std::move(*sub)));
  }

  const std::chrono::seconds deadline = forward_deadline(method);
  auto answered = co_await rt::timeout(deadline, client->call(method, std::move(params)));
  if (!answered) {
    if (method == "ApplyHarnessUpdate") {
      co_return std::unexpected(
          RpcError::plain("The update is still running on that device. Its row shows how it ends."));
    }
    links->invalidate(device);
    co_return std::unexpected(
        RpcError::transport("no reply from device " + device + " for " + method + " within " +
                            std::to_string(deadline.count()) + "s"));
  }
  if (!*answered) {
    if (breaks_link(answered->error())) links->invalidate(device);
    co_return std::unexpected(std::move(answered->error()));
  }
  co_return qrpc::RpcReply::value(std::move(**answered));
}

boost::asio::awaitable<std::expected<json::Value, RpcError>> relay_call(const EngineRpc& engine, std::string device,
                                                                       std::string method, json::Value params) {
  auto reply = co_await forward_to_device(engine, std::move(device), method, std::move(params));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->is_stream()) co_return std::unexpected(RpcError::plain(method + " replied with a stream"));
  co_return std::move(reply->as_value());
}

boost::asio::awaitable<std::expected<std::unique_ptr<qrpc::ValueStream>, RpcError>> relay_subscribe(
    const EngineRpc& engine, std::string device, std::string method, json::Value params) {
  auto reply = co_await forward_to_device(engine, std::move(device), method, std::move(params));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->is_stream()) co_return std::unexpected(RpcError::plain(method + " replied with a value"));
  co_return std::move(reply->as_stream());
}

}  // namespace quarn::engine::rpc
