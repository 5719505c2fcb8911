// Forwarding a request to another device of the account over its device
// link: unary calls race a per-method deadline (30 s unless slow), streams are
// subscribed (four of them wait for the other side's acceptance). A transport
// failure, a closed link or a deadline drops the cached link so that the next
// request dials again; errors of the other device's handlers keep it.
//
//   auto reply = co_await forward_to_device(engine, "d2", "ListHarnesses", params);
//
// Dropping the operation releases what it holds: a pending unary call is
// abandoned (its late answer discarded, nothing sent), a subscription is
// cancelled on the other device.
#pragma once

#include <string>

#include "engine/rpc/engine_rpc.h"

namespace quarn::engine::rpc {

Async forward_to_device(const EngineRpc& engine, std::string device, std::string method, json::Value params);

// The relay through which the terminal link reaches other devices: `call`
// wants one value ("<method> replied with a stream" otherwise, the stream
// cancelled there), `subscribe` a stream ("<method> replied with a value").
boost::asio::awaitable<std::expected<json::Value, qrpc::RpcError>> relay_call(const EngineRpc& engine,
                                                                             std::string device,
                                                                             std::string method,
                                                                             json::Value params);
boost::asio::awaitable<std::expected<std::unique_ptr<qrpc::ValueStream>, qrpc::RpcError>> relay_subscribe(
    const EngineRpc& engine, std::string device, std::string method, json::Value params);

}  // namespace quarn::engine::rpc
