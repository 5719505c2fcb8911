// RpcService: the request handler that a server connection calls, and its
// answer, RpcReply.
//
// A handler takes the method name and the parameters (null when the frame
// carried none) and answers one JSON value, a stream of JSON values, or an
// RpcError. The serving side (rpc/server.h) turns the answer into frames:
// one `ok`, one `err`, or one `item` per stream value and a final `done`.
//
//   class Echo final : public rpc::RpcService {
//     boost::asio::awaitable<rpc::HandleResult> handle(std::string method, json::Value params) override {
//       if (method != "Echo") co_return std::unexpected(rpc::RpcError::unknown_method(method));
//       co_return rpc::RpcReply::value(std::move(params));
//     }
//   };
//
// Services are shared (std::shared_ptr) by every call of a connection and
// must be safe to call from many tasks at once. A call's coroutine may be
// aborted at any suspension point (a cancel frame, the end of the
// connection); it must release what it holds as it unwinds.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.h"
#include "rpc/rpc_error.h"

namespace quarn::rt {
template <typename T>
class Receiver;
}

namespace quarn::rpc {

// An asynchronous stream of JSON values; it has no error element. One owner.
class ValueStream {
 public:
  virtual ~ValueStream() = default;
  // The next value, or nothing once the stream is exhausted.
  virtual boost::asio::awaitable<std::optional<json::Value>> next() = 0;
};

// A stream fed by a channel: it ends when every sender is gone.
[[nodiscard]] std::unique_ptr<ValueStream> stream_from(rt::Receiver<json::Value> rx);

// A handler's successful answer: one value, or a stream of values.
class RpcReply {
 public:
  static RpcReply value(json::Value v) { return RpcReply(std::move(v)); }
  static RpcReply stream(std::unique_ptr<ValueStream> s) { return RpcReply(std::move(s)); }

  bool is_stream() const noexcept { return std::holds_alternative<std::unique_ptr<ValueStream>>(v_); }
  json::Value& as_value() { return std::get<json::Value>(v_); }
  std::unique_ptr<ValueStream>& as_stream() { return std::get<std::unique_ptr<ValueStream>>(v_); }

 private:
  explicit RpcReply(json::Value v) : v_(std::move(v)) {}
  explicit RpcReply(std::unique_ptr<ValueStream> s) : v_(std::move(s)) {}
  std::variant<json::Value, std::unique_ptr<ValueStream>> v_;
};

using HandleResult = std::expected<RpcReply, RpcError>;

// The request handler of the RPC core. Thread-safe by contract.
class RpcService {
 public:
  virtual ~RpcService() = default;
  // Answers one call. Nothing is checked before the coroutine first runs.
  virtual boost::asio::awaitable<HandleResult> handle(std::string method, json::Value params) = 0;
};

using ServicePtr = std::shared_ptr<RpcService>;

}  // namespace quarn::rpc
