// Caller: who an RPC call is served for, kept where any code on the call's
// path can read it without passing it along.
//
// A guard (rpc/guards.h) runs its inner service with the caller set in a
// task-local slot; code however deep on that call's path reads it with
// `caller()`. Outside a guarded call, and in tasks that the call spawns, the
// caller is Caller::app().
//
//   if (rpc::caller().is_agent()) ...
//
// Plain value; `caller()` is safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.h"

namespace quarn::rpc {

class Caller {
 public:
  enum class Kind { app, agent, peer };

  // The person's own local client; also every call outside a guard.
  static Caller app() { return Caller(Kind::app, std::nullopt); }
  // An agent, with the chat it acts for.
  static Caller agent(std::optional<std::string> chat) { return Caller(Kind::agent, std::move(chat)); }
  // Another device of the account, with its id.
  static Caller peer(std::optional<std::string> device) { return Caller(Kind::peer, std::move(device)); }

  Kind kind() const noexcept { return kind_; }
  bool is_app() const noexcept { return kind_ == Kind::app; }
  bool is_agent() const noexcept { return kind_ == Kind::agent; }
  bool is_peer() const noexcept { return kind_ == Kind::peer; }
  // The agent's chat id or the peer's device id.
  const std::optional<std::string>& id() const noexcept { return id_; }

  // The caller as stored in records of who asked: none for the app,
  // {"agent":true,"chat":…} or {"peer":true,"device":…} (null when unknown).
  [[nodiscard]] std::optional<json::Value> record() const;

  friend bool operator==(const Caller&, const Caller&) = default;

 private:
  Caller(Kind kind, std::optional<std::string> id) : kind_(kind), id_(std::move(id)) {}
  Kind kind_;
  std::optional<std::string> id_;
};

// The caller of the call being served by the current task.
[[nodiscard]] Caller caller();

// Runs `body` in the current task with `who` as the caller.
template <typename T>
boost::asio::awaitable<T> with_caller(Caller who, boost::asio::awaitable<T> body);

namespace internal {
boost::asio::awaitable<void> scope_caller(Caller who, boost::asio::awaitable<void> body);
}

template <typename T>
boost::asio::awaitable<T> with_caller(Caller who, boost::asio::awaitable<T> body) {
  std::optional<T> out;
  co_await internal::scope_caller(std::move(who), [](boost::asio::awaitable<T> b, std::optional<T>& o)
                                                       -> boost::asio::awaitable<void> {
    o.emplace(co_await std::move(b));
  }(std::move(body), out));
  co_return std::move(*out);
}

}  // namespace quarn::rpc
