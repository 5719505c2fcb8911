// The two wrappers the dispatcher puts around work: watch streams and time
// limits.
//
// A watch stream hands the client a channel's value at once, then one item
// per change; changes between two pulls are seen as one (the latest value).
// It ends, never fails, when the channel's sender goes. The stream body turns
// each value into an item, or into nothing (no item for this value).
//
//   co_return subscribe_stream(host.chats(), [](const auto& list) { return std::optional(to_json(list)); });
//
// A time limit bounds blocking work (workspace file reads, writes, listings
// and searches): past it the operation is dropped, which cancels it, and the
// caller gets the method's expiry text.
//
//   co_return co_await time_limited(kFileWorkLimit, "workspace file read timed out", read_file(...));
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/rpc/engine_rpc.h"
#include "rt/time.h"
#include "rt/watch.h"

namespace quarn::engine::rpc {

// Every time-limited method takes 6 seconds.
inline constexpr std::chrono::seconds kFileWorkLimit{6};

template <class T>
using StreamBody = std::function<std::optional<json::Value>(const T&)>;

template <class T>
class WatchStream final : public qrpc::ValueStream {
 public:
  WatchStream(rt::WatchReceiver<T> rx, StreamBody<T> body) : rx_(std::move(rx)), body_(std::move(body)) {}

  boost::asio::awaitable<std::optional<json::Value>> next() override {
    for (;;) {
      if (first_) {
        first_ = false;
      } else {
        const bool changed = co_await rx_.changed();
        if (!changed) co_return std::nullopt;
      }
      auto item = rx_.with([&](const T& value) { return body_(value); });
      if (item) co_return std::move(*item);
    }
  }

 private:
  rt::WatchReceiver<T> rx_;
  StreamBody<T> body_;
  bool first_ = true;
};

// Subscribes a new receiver of `rx`'s channel (the current value counts as
// seen) and answers the stream over it.
template <class T>
qrpc::RpcReply subscribe_stream(const rt::WatchReceiver<T>& rx, StreamBody<T> body) {
  rt::WatchReceiver<T> own = rx;
  own.get_and_update();
  return qrpc::RpcReply::stream(std::make_unique<WatchStream<T>>(std::move(own), std::move(body)));
}

// "changes": true (the JSON boolean, nothing else) asks a list stream for
// change sets instead of whole lists.
[[nodiscard]] bool wants_changes(const json::Value& params);

// Runs `op` for at most `limit` on the runtime's clock, counted from this
// call; past it `op` is cancelled and the answer is the plain message
// `expiry_text`.
Async time_limited(std::chrono::nanoseconds limit, std::string expiry_text, Async op);

}  // namespace quarn::engine::rpc
