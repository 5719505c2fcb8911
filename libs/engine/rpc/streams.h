// The two wrappers the dispatcher puts around work: watch streams and time
// limits.
//
// A watch stream hands the client a channel's value at once, then one item
// per change; changes between two pulls are seen as one (the latest value).
// It ends, never fails, when the channel's sender goes. The stream body turns
// each value into an item, or into nothing (no item for this value).
//
//   co_return list_stream(host.chats(), wants_changes(params));   // chats, whole lists or change sets
//   co_return snapshot_stream(host.sidebar_preferences());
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
#include <variant>
#include <vector>

#include "base/json/codec.h"
#include "engine/rpc/change_sets.h"
#include "engine/rpc/engine_rpc.h"
#include "proto/entities.h"
#include "rt/time.h"
#include "rt/watch.h"

namespace quarn::engine::rpc {

// Every time-limited method takes 6 seconds.
inline constexpr std::chrono::seconds kFileWorkLimit{6};

// What a stream body makes of one published value: an item to send,
// nothing for this value (wait for the next change), or the end (a value that
// can't be encoded ends the stream quietly).
struct SkipValue {};
struct EndStream {};
using StreamStep = std::variant<json::Value, SkipValue, EndStream>;

template <class T>
using StreamBody = std::function<StreamStep(const T&)>;

template <class T>
class WatchStream final : public qrpc::ValueStream {
 public:
  WatchStream(rt::WatchReceiver<T> rx, StreamBody<T> body, std::vector<std::shared_ptr<void>> guards)
      : rx_(std::move(rx)), body_(std::move(body)), guards_(std::move(guards)) {}

  boost::asio::awaitable<std::optional<json::Value>> next() override {
    for (;;) {
      if (ended_) co_return std::nullopt;
      if (first_) {
        first_ = false;
      } else {
        const bool changed = co_await rx_.changed();
        if (!changed) co_return std::nullopt;
      }
      StreamStep step = rx_.with([&](const T& value) { return body_(value); });
      if (auto* item = std::get_if<json::Value>(&step)) co_return std::move(*item);
      if (std::holds_alternative<EndStream>(step)) {
        ended_ = true;
        co_return std::nullopt;
      }
    }
  }

 private:
  rt::WatchReceiver<T> rx_;
  StreamBody<T> body_;
  std::vector<std::shared_ptr<void>> guards_;  // held while the stream lives
  bool first_ = true;
  bool ended_ = false;
};

// Subscribes a new receiver of `rx`'s channel (the current value counts as
// seen) and answers the stream over it; `guards` live as long as the stream.
template <class T>
qrpc::RpcReply subscribe_stream(const rt::WatchReceiver<T>& rx, StreamBody<T> body,
                                std::vector<std::shared_ptr<void>> guards = {}) {
  rt::WatchReceiver<T> own = rx;
  own.get_and_update();
  return qrpc::RpcReply::stream(std::make_unique<WatchStream<T>>(std::move(own), std::move(body), std::move(guards)));
}

// The value itself, through its record writer, at once and after each change.
template <class T>
qrpc::RpcReply snapshot_stream(const rt::WatchReceiver<T>& rx, std::vector<std::shared_ptr<void>> guards = {}) {
  return subscribe_stream<T>(rx, [](const T& v) -> StreamStep { return json::Codec<T>::write(v); }, std::move(guards));
}

// A list: whole lists, or with `changes` the whole list once and then change
// sets keyed by "id" (an unchanged list sends nothing).
template <class R>
qrpc::RpcReply list_stream(const rt::WatchReceiver<std::vector<R>>& rx, bool changes) {
  if (!changes) return snapshot_stream(rx);
  auto state = std::make_shared<ChangeState>();
  return subscribe_stream<std::vector<R>>(rx, [state](const std::vector<R>& list) -> StreamStep {
    json::Array items;
    items.reserve(list.size());
    for (const R& r : list) items.push_back(json::Codec<R>::write(r));
    auto item = list_changes(items, "id", *state);
    if (!item) return SkipValue{};
    return std::move(*item);
  });
}

// A chat's queue: {"items": [...]} at once and after each change.
template <class R>
qrpc::RpcReply queue_stream(const rt::WatchReceiver<std::vector<R>>& rx) {
  return subscribe_stream<std::vector<R>>(rx, [](const std::vector<R>& list) -> StreamStep {
    return json::Value(json::Object{{"items", json::Codec<std::vector<R>>::write(list)}});
  });
}

// "changes": true (the JSON boolean, nothing else) asks a list stream for
// change sets instead of whole lists.
[[nodiscard]] bool wants_changes(const json::Value& params);

// Runs `op` for at most `limit` on the runtime's clock, counted from this
// call; past it `op` is cancelled and the answer is the plain message
// `expiry_text`.
Async time_limited(std::chrono::nanoseconds limit, std::string expiry_text, Async op);

}  // namespace quarn::engine::rpc
