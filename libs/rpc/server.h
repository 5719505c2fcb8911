// The serving side of one RPC connection, over a pair of frame-text channels.
//
// `serve_connection` reads transport messages from `incoming`, cuts them into
// client frames, runs each call on the service in a task of its own and
// writes the answer frames to `outgoing`. A cancel frame aborts a running
// call at its next suspension point; nothing more is written for it. Calls of
// `WriteTerminal` and `ResizeTerminal` go through one lane per `terminalId`
// instead: they run one at a time in arrival order and cannot be cancelled.
// When `incoming` ends, every running call is aborted; laned calls already
// queued still run.
//
// The transport is not this file's concern: the local WebSocket endpoint
// (rpc/ws.h), the device room and `memory_client` (rpc/client.h) each hand
// it two channels of 256 texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.h"
#include "rpc/frame.h"
#include "rpc/rpc_error.h"
#include "rpc/service.h"
#include "rt/channel.h"

namespace quarn::rpc {

// Capacity of every frame-text channel between a transport and a connection.
inline constexpr std::size_t kFrameQueue = 256;

using TextSender = rt::Sender<std::string>;
using TextReceiver = rt::Receiver<std::string>;

// Serves one connection until `incoming` ends; must run inside an rt task.
boost::asio::awaitable<void> serve_connection(ServicePtr service, TextReceiver incoming, TextSender outgoing);

// Lane key of a call: the `terminalId` text of WriteTerminal and
// ResizeTerminal (empty when missing or not a string); none otherwise.
[[nodiscard]] std::optional<std::string> ordered(std::string_view method, const json::Value& params);

// One queued laned call.
struct LaneRequest {
  std::uint64_t id = 0;
  std::string method;
  json::Value params;
};

// Starts a lane task: it hands the service one request at a time, in order,
// and writes each answer from a task of its own. It ends when the returned
// sender (and its copies) are gone and the queue is empty.
[[nodiscard]] rt::UnboundedSender<LaneRequest> lane(ServicePtr service, TextSender outgoing);

// Body of one call's task: asks the service, then writes the answer.
boost::asio::awaitable<void> run_request(std::uint64_t id, std::string method, json::Value params,
                                         ServicePtr service, TextSender outgoing);

// Writes the frames of one answer: `ok`, `err`, or the stream's items and
// `done` (with a first {"stream":true} `ok` for WatchCheckoutChangeRequest).
// A failed write stops a stream without `done`.
boost::asio::awaitable<void> write_reply(std::uint64_t id, const std::string& method, HandleResult answer,
                                         TextSender& outgoing);

// Queues one frame text, waiting for room only when there is none;
// RpcError::closed() when the receiver is gone.
boost::asio::awaitable<std::expected<void, RpcError>> queue_text(TextSender& tx, std::string text);

// Serializes one frame and queues it, waiting for room; RpcError::closed()
// when the channel is gone.
boost::asio::awaitable<std::expected<void, RpcError>> respond(const ServerFrame& frame, TextSender& outgoing);

}  // namespace quarn::rpc
