// Oneshot: a single value from one task to another.
//
//   auto [tx, rx] = rt::oneshot<int>();
//   std::move(tx).send(42);                 // fails (value back) if rx is gone
//   auto v = co_await rx.recv();            // std::expected<int, Closed>: Closed if tx went unsent
//   co_await tx.closed();                   // waits until rx is dropped (a select source too)
//
// Both ends are move-only; thread-safe.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "rt/errors.h"
#include "rt/internal/wait.h"
#include "rt/source.h"

namespace quarn::rt {

namespace internal {

template <typename T>
struct OneshotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  bool taken = false;
  WaitList waiters;         // receivers waiting for the value or the sender's end
  WaitList closed_waiters;  // senders waiting for the receiver's end
};

}  // namespace internal

template <typename T>
class OneshotClosedSource;

template <typename T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<internal::OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Delivers the value; fails, handing it back, when the receiver is gone.
  std::expected<void, SendError<T>> send(T value) && {
    auto s = std::move(state_);
    std::lock_guard lock(s->mu);
    s->sender_alive = false;
    if (!s->receiver_alive) return std::unexpected(SendError<T>{std::move(value)});
    s->value.emplace(std::move(value));
    s->waiters.wake_all();
    return {};
  }
  // True when the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return !state_->receiver_alive;
  }
  explicit operator bool() const noexcept { return state_ != nullptr; }

  // Completes once the receiver is gone (at once when it already is).
  boost::asio::awaitable<void> closed();
  // Select source: ready once the receiver is gone.
  OneshotClosedSource<T> closed_source();

 private:
  friend class OneshotClosedSource<T>;
  void drop() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->sender_alive = false;
    state_->waiters.wake_all();
  }
  std::shared_ptr<internal::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver;

// Select source of a oneshot receiver; ready with the value or at the
// sender's end without one (counts or skipped as asked).
template <typename T>
class OneshotSource final : public Source {
 public:
  OneshotSource(OneshotReceiver<T>& rx, bool closed_counts)
      : state_(rx.state_), closed_counts_(closed_counts), node_(std::make_unique<internal::WaitNode>()) {}
  OneshotSource(OneshotSource&&) noexcept = default;
  ~OneshotSource() override { unregister(); }
  Poll poll(internal::Waiter& waiter) override {
    std::lock_guard lock(state_->mu);
    if (state_->value) {
      value_ = std::move(state_->value);
      state_->value.reset();
      state_->taken = true;
      state_->waiters.remove(*node_);
      return Poll::ready;
    }
    if (!state_->sender_alive || state_->taken) {
      state_->waiters.remove(*node_);
      return closed_counts_ ? Poll::ready : Poll::skip;
    }
    internal::park(state_->waiters, *node_, waiter);
    return Poll::pending;
  }
  void unregister() noexcept override {
    if (!node_) return;
    std::lock_guard lock(state_->mu);
    state_->waiters.remove(*node_);
  }
  std::optional<T> take() { return std::exchange(value_, std::nullopt); }

 private:
  std::shared_ptr<internal::OneshotState<T>> state_;
  bool closed_counts_;
  std::unique_ptr<internal::WaitNode> node_;
  std::optional<T> value_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<internal::OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value, or Closed when the sender went without sending (or it was taken).
  boost::asio::awaitable<std::expected<T, Closed>> recv() {
    OneshotSource<T> src(*this, true);
    co_await internal::wait_ready(src);
    if (auto v = src.take()) co_return std::move(*v);
    co_return std::unexpected(Closed{});
  }
  // The value if it has arrived.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mu);
    if (!state_->value) return std::nullopt;
    state_->taken = true;
    return std::exchange(state_->value, std::nullopt);
  }
  OneshotSource<T> source(OnClosed on_closed = OnClosed::counts) {
    return OneshotSource<T>(*this, on_closed == OnClosed::counts);
  }
  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  friend class OneshotSource<T>;
  void drop() {
    if (!state_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      dropped.swap(state_->value);
      state_->closed_waiters.wake_all();
    }
  }
  std::shared_ptr<internal::OneshotState<T>> state_;
};

// Select source of a oneshot sender; ready once the receiver is gone.
template <typename T>
class OneshotClosedSource final : public Source {
 public:
  explicit OneshotClosedSource(OneshotSender<T>& tx) : state_(tx.state_), node_(std::make_unique<internal::WaitNode>()) {}
  OneshotClosedSource(OneshotClosedSource&&) noexcept = default;
  ~OneshotClosedSource() override { unregister(); }
  Poll poll(internal::Waiter& waiter) override {
    std::lock_guard lock(state_->mu);
    if (!state_->receiver_alive) {
      state_->closed_waiters.remove(*node_);
      return Poll::ready;
    }
    internal::park(state_->closed_waiters, *node_, waiter);
    return Poll::pending;
  }
  void unregister() noexcept override {
    if (!node_ || !state_) return;
    std::lock_guard lock(state_->mu);
    state_->closed_waiters.remove(*node_);
  }

 private:
  std::shared_ptr<internal::OneshotState<T>> state_;
  std::unique_ptr<internal::WaitNode> node_;
};

template <typename T>
boost::asio::awaitable<void> OneshotSender<T>::closed() {
  OneshotClosedSource<T> src(*this);
  co_await internal::wait_ready(src);
}

template <typename T>
OneshotClosedSource<T> OneshotSender<T>::closed_source() {
  return OneshotClosedSource<T>(*this);
}

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<internal::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace quarn::rt
