// The RPC client: the calling side of the frame protocol over a pair of
// frame-text channels.
//
// It numbers requests (one counter from 1 for calls and subscriptions),
// enters each in its table before the frame is queued, and runs one reader
// task that routes server frames in arrival order to the waiting call or
// stream. Dropping a subscription that has not ended sends a cancel frame;
// the end of the transport fails every waiting call with "connection
// closed", ends every stream and sets the closed flag.
//
//   auto client = co_await rpc::connect_ipc(data_dir, port);        // rpc/connect.h
//   auto info = co_await client->call("EngineInfo", nullptr);       // expected<Value, RpcError>
//   auto sub = co_await client->subscribe("WatchSessions", nullptr);
//   while (auto item = co_await sub->next()) ...
//
// Transports: `dial` (rpc/connect.h) joins the channels to a WebSocket,
// `memory_client` to a server connection in this process, the device room to
// its relay. Calls have no time limit: callers that need one wrap the call.
//
// Thread-safety: any number of tasks may call, subscribe and drop
// subscriptions on one client at once; share it through a shared_ptr.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.h"
#include "rpc/frame.h"
#include "rpc/rpc_error.h"
#include "rpc/server.h"
#include "rpc/service.h"
#include "rt/channel.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace quarn::rpc {

// Capacity of a subscription's item queue.
inline constexpr std::size_t kItemQueue = 256;

// Why a connection ended: set once, the first reason stays. Thread-safe.
class CloseReason {
 public:
  // Stores `reason` unless one is stored already; true when stored.
  bool set(std::string reason);
  std::optional<std::string> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> reason_;
};

namespace internal {
struct ClientShared;
}

// The handle of one streamed request. Move-only, one owner.
class RpcSubscription {
 public:
  RpcSubscription(RpcSubscription&&) noexcept = default;
  RpcSubscription& operator=(RpcSubscription&&) noexcept;
  // Cancels the stream when it has not ended; never blocks.
  ~RpcSubscription();

  // The next item, or nothing once the stream ended (done, error, closed
  // connection or cancelled).
  boost::asio::awaitable<std::optional<json::Value>> next();
  std::uint64_t id() const noexcept { return id_; }

 private:
  friend class RpcClient;
  RpcSubscription(rt::Receiver<json::Value> items, TextSender outgoing,
                  std::shared_ptr<internal::ClientShared> shared, std::uint64_t id);
  void cancel() noexcept;

  rt::Receiver<json::Value> items_;
  TextSender outgoing_;
  std::shared_ptr<internal::ClientShared> shared_;
  std::uint64_t id_ = 0;
};

// The client of one RPC connection. Move-only; dropping it stops its reader.
class RpcClient {
 public:
  // Starts the reader task on `rt`. The transport owns the other ends and
  // may share the close-reason slot (a new one when null).
  RpcClient(const rt::Handle& rt, TextSender outgoing, TextReceiver incoming,
            std::shared_ptr<CloseReason> reason = nullptr);
  // The same on the current runtime (call it from inside the runtime).
  RpcClient(TextSender outgoing, TextReceiver incoming, std::shared_ptr<CloseReason> reason = nullptr);
  RpcClient(RpcClient&&) noexcept = default;
  RpcClient& operator=(RpcClient&&) noexcept = default;
  ~RpcClient();

  // One call: the `ok` value or the error.
  boost::asio::awaitable<std::expected<json::Value, RpcError>> call(std::string method, json::Value params);
  // Opens a stream; returns as soon as its frame is queued.
  boost::asio::awaitable<std::expected<RpcSubscription, RpcError>> subscribe(std::string method, json::Value params);
  // Opens a stream; returns once the server confirmed it (by `ok`, its first
  // `item`, which is kept as the first item, or `done`).
  boost::asio::awaitable<std::expected<RpcSubscription, RpcError>> subscribe_confirmed(std::string method,
                                                                                      json::Value params);

  // Calls waiting for a reply plus open streams.
  std::size_t outstanding() const;
  // True once the transport ended.
  bool is_closed() const;
  // The reason the transport ended abnormally, if it did.
  std::optional<std::string> close_reason() const { return reason_->get(); }
  const std::shared_ptr<CloseReason>& close_reason_slot() const noexcept { return reason_; }

 private:
  boost::asio::awaitable<std::expected<void, RpcError>> send(const ClientFrame& frame);
  std::uint64_t next_id() { return next_id_->fetch_add(1); }

  TextSender outgoing_;
  std::shared_ptr<internal::ClientShared> shared_;
  std::shared_ptr<CloseReason> reason_;
  std::unique_ptr<std::atomic<std::uint64_t>> next_id_;
  rt::AbortOnDrop reader_;
};

// Maps an `err` text back to its kind: "unknown method: …" and
// "capability error: …" keep the rest; every other text is a plain message.
[[nodiscard]] RpcError wire_error(std::string_view text);

// A client served by `service` in this process, over channels of 256 texts.
[[nodiscard]] RpcClient memory_client(ServicePtr service);
[[nodiscard]] RpcClient memory_client(const rt::Handle& rt, ServicePtr service);

}  // namespace quarn::rpc
