// RpcClient: the JSON-RPC 2.0 client of agent programs that speak one JSON
// object per line on their standard input and output.
//
// The adapter spawns the child and hands the client its stdin and stdout; the
// client writes requests, notifications and responses (a writer task) and
// reads replies, the child's own requests and notifications (a reader task):
//
//   auto [client, incoming] = jsonrpc::RpcClient::with_stdout_observer(handle, in_fd, out_fd);
//   auto result = co_await client.request("initialize", params);  // expected<Value, HarnessError>
//   auto msg = co_await incoming.recv();       // Incoming: notification, request, closed
//   co_await client.respond(msg->id, json::Value(...));  // answer the child's request, echoing its id
//
// Outgoing lines are written in the order they were queued. The outgoing queue
// holds 64 lines: a child that stops reading its input makes senders wait for
// room (in arrival order) instead of growing the engine; stop(), a failed
// write or the sender's own cancellation ends the wait. The incoming queue
// holds 256 messages; a full queue slows the reading of the child's output, so
// the adapter must keep draining it, also while it awaits a reply.
//
// RpcClient is a cheap handle (copies share one client), safe from any thread.
// The writer ends, closing the child's stdin, when every copy is gone, on
// stop(), or when a write fails; the reader ends at the end of stdout or when
// the adapter drops the incoming queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.h"
#include "harness/harness_error.h"
#include "harness/jsonrpc.h"
#include "rt/channel.h"

namespace quarn::rt {
class Handle;
class Child;
}  // namespace quarn::rt

namespace quarn::harness::jsonrpc {

// A message the reader hands to the adapter.
struct Incoming {
  enum class Kind { Notification, Request, Closed };
  Kind kind = Kind::Closed;
  std::string method;
  json::Value params;  // null when the message had none
  json::Value id;      // a request's id exactly as received

  [[nodiscard]] static Incoming notification(std::string method, json::Value params) {
    return {Kind::Notification, std::move(method), std::move(params), nullptr};
  }
  [[nodiscard]] static Incoming request(std::string method, json::Value params, json::Value id) {
    return {Kind::Request, std::move(method), std::move(params), std::move(id)};
  }
  [[nodiscard]] static Incoming closed() { return {}; }
};

// Receives the link of the ACP sign-in line; shareable across threads.
using Observer = std::function<void(std::string_view)>;

// The reply side of one request, returned by request_now after its line was
// queued. Move-only; dropping it does not withdraw the request (its reply is
// then discarded).
class PendingRequest {
 public:
  PendingRequest(std::string method, rt::OneshotReceiver<Reply> slot);
  PendingRequest(std::string method, HarnessError failed);
  PendingRequest(PendingRequest&&) noexcept = default;
  PendingRequest& operator=(PendingRequest&&) noexcept = default;

  // The result, or the protocol error "<method>: <reason>".
  boost::asio::awaitable<std::expected<json::Value, HarnessError>> wait() &&;

 private:
  std::string method_;
  std::variant<rt::OneshotReceiver<Reply>, HarnessError> state_;
};

namespace internal {
struct ClientShared;
}

// The realtime voice subscription: its queue and its closed flag (also the
// token for unsubscribe_voice).
struct VoiceSubscription {
  rt::Receiver<Incoming> messages;
  std::shared_ptr<std::atomic<bool>> closed;
};

class RpcClient {
 public:
  struct Started;

  static constexpr std::size_t kIncomingCapacity = 256;
  static constexpr std::size_t kOutgoingCapacity = 64;
  static constexpr std::size_t kVoiceCapacity = 32;
  static constexpr std::string_view kSignInLinePrefix = "Open the following link to authenticate the ACP server: ";

  // Takes ownership of the child's stdin and stdout descriptors, starts the
  // writer and reader tasks on `rt` and returns the client with the
  // receiving side of its incoming queue.
  [[nodiscard]] static Started with_stdout_observer(const rt::Handle& rt, int stdin_fd, int stdout_fd,
                                                    Observer observer = {});
  // Same, taking the stdin and stdout pipes out of `child`; none when either
  // was already taken.
  [[nodiscard]] static std::optional<Started> for_child(const rt::Handle& rt, rt::Child& child,
                                                        Observer observer = {});

  // Waits for room and queues the request line; the reply is awaited apart,
  // so a caller can queue several requests before awaiting any reply.
  [[nodiscard]] boost::asio::awaitable<PendingRequest> request_now(std::string method, json::Value params) const;
  // request_now, awaited. No time limit: wrap it when one is needed.
  boost::asio::awaitable<std::expected<json::Value, HarnessError>> request(std::string method,
                                                                           json::Value params) const;
  // Queues a notification (without "params" when none is given), waiting for
  // room; false (the line dropped) once the writer has ended.
  boost::asio::awaitable<bool> notify(std::string method, std::optional<json::Value> params = std::nullopt) const;
  // Answers a request of the child with a result, echoing its id.
  boost::asio::awaitable<bool> respond(json::Value id, json::Value result) const;
  // Answers a request of the child with an error.
  boost::asio::awaitable<bool> respond_error(json::Value id, std::int64_t code, std::string message) const;
  // Senders waiting for room in the outgoing queue (a diagnostic).
  [[nodiscard]] std::size_t waiting_senders() const;

  // Installs the one realtime voice router (replacing any earlier one, whose
  // queue then ends). `stop_hook` runs when routing fails or the child ends.
  [[nodiscard]] VoiceSubscription subscribe_voice(std::function<void()> stop_hook) const;
  // Removes the router when it is still the one of `closed` (by identity).
  void unsubscribe_voice(const std::shared_ptr<std::atomic<bool>>& closed) const;

  // Raises the stop signal: the writer ends and closes the child's stdin.
  void stop() const;
  // Whether the child's stdout ended or a write failed.
  [[nodiscard]] bool is_closed() const;

 private:
  explicit RpcClient(std::shared_ptr<internal::ClientShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<internal::ClientShared> shared_;
};

struct RpcClient::Started {
  RpcClient client;
  rt::Receiver<Incoming> incoming;
};

}  // namespace quarn::harness::jsonrpc
