// Watch: one latest value, published by one sender and seen by any number of
// receivers. Receivers read the current value at once (get()) and wait for
// every later change (changed()); changes published while a receiver was busy
// coalesce into one. When the sender goes, receivers that have seen the last
// value see "closed".
//
//   auto [tx, rx] = rt::watch(false);
//   tx.send(true);
//   for (;;) {
//     const bool changed = co_await rx.changed();   // false once the sender is gone
//     if (!changed) break;
//     use(rx.get());
//   }
//
// Each receiver remembers the version it has seen; a new receiver (from the
// constructor pair or subscribe()) has seen the value current at its making.
// Thread-safe; each receiver object has one owner at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "rt/internal/wait.h"
#include "rt/source.h"

namespace quarn::rt {

namespace internal {

template <typename T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  WaitList waiters;
  // Senders waiting for the last receiver to go.
  WaitList sender_waiters;
};

}  // namespace internal

template <typename T>
class WatchReceiver;

// Select source: completes when the receiver's watch changed (recorded as
// seen) or closed; a close counts or is skipped as asked. The receiver must
// stay in place (not moved) while its sources exist.
template <typename T>
class ChangedSource final : public Source {
 public:
  ChangedSource(WatchReceiver<T>& rx, OnClosed on_closed)
      : state_(rx.state_), seen_(&rx.seen_), on_closed_(on_closed),
        node_(std::make_unique<internal::WaitNode>()) {}
  ChangedSource(ChangedSource&&) noexcept = default;
  ~ChangedSource() override { unregister(); }

  Poll poll(internal::Waiter& waiter) override {
    std::lock_guard lock(state_->mu);
    if (state_->version != *seen_) {
      *seen_ = state_->version;
      changed_ = true;
      state_->waiters.remove(*node_);
      return Poll::ready;
    }
    if (!state_->sender_alive) {
      changed_ = false;
      state_->waiters.remove(*node_);
      return on_closed_ == OnClosed::counts ? Poll::ready : Poll::skip;
    }
    internal::park(state_->waiters, *node_, waiter);
    return Poll::pending;
  }
  void unregister() noexcept override {
    if (!node_) return;
    std::lock_guard lock(state_->mu);
    state_->waiters.remove(*node_);
  }
  // After completion: true for a change, false for the sender's end.
  bool changed() const noexcept { return changed_; }

 private:
  std::shared_ptr<internal::WatchState<T>> state_;
  std::uint64_t* seen_;
  OnClosed on_closed_;
  std::unique_ptr<internal::WaitNode> node_;
  bool changed_ = false;
};

// Receiving side of a watch. Copyable: a copy starts with the same seen version.
template <typename T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  WatchReceiver(std::shared_ptr<internal::WatchState<T>> s, std::uint64_t seen)
      : state_(std::move(s)), seen_(seen) {
    if (state_) add();
  }
  WatchReceiver(const WatchReceiver& o) : WatchReceiver(o.state_, o.seen_) {}
  WatchReceiver(WatchReceiver&& o) noexcept : state_(std::move(o.state_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(state_, o.state_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    if (--state_->receivers == 0) state_->sender_waiters.wake_all();
  }

  // A copy of the current value (does not mark it seen).
  T get() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }
  // A copy of the current value, marked seen.
  T get_and_update() {
    std::lock_guard lock(state_->mu);
    seen_ = state_->version;
    return state_->value;
  }
  // Calls f(const T&) under the watch's lock (keep it short; no co_await).
  template <typename F>
  auto with(F&& f) const {
    std::lock_guard lock(state_->mu);
    return std::forward<F>(f)(std::as_const(state_->value));
  }
  // True when a value was published since this receiver last saw one.
  bool has_changed() const {
    std::lock_guard lock(state_->mu);
    return state_->version != seen_;
  }
  // Makes the next changed() complete at once with the current value.
  void mark_unseen() {
    std::lock_guard lock(state_->mu);
    seen_ = state_->version - 1;
  }
  bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return !state_->sender_alive;
  }

  // Waits for a value not yet seen and marks it seen: true; false when the
  // sender is gone and no unseen value is left.
  boost::asio::awaitable<bool> changed() {
    ChangedSource<T> src(*this, OnClosed::counts);
    co_await internal::wait_ready(src);
    co_return src.changed();
  }
  // Waits until the value satisfies `pred` (checked at once, then on every
  // change); the value, or nullopt when the sender went first.
  template <typename Pred>
  boost::asio::awaitable<std::optional<T>> wait_for(Pred pred) {
    for (;;) {
      {
        std::lock_guard lock(state_->mu);
        seen_ = state_->version;
        if (pred(std::as_const(state_->value))) co_return state_->value;
      }
      const bool more = co_await changed();
      if (!more) co_return std::nullopt;
    }
  }
  ChangedSource<T> changed_source(OnClosed on_closed = OnClosed::counts) {
    return ChangedSource<T>(*this, on_closed);
  }
  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  friend class ChangedSource<T>;
  void add() {
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
  }
  std::shared_ptr<internal::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

// Select source of a sender: ready while the watch has no receiver.
template <typename T>
class NoReceiversSource final : public Source {
 public:
  explicit NoReceiversSource(std::shared_ptr<internal::WatchState<T>> s)
      : state_(std::move(s)), node_(std::make_unique<internal::WaitNode>()) {}
  NoReceiversSource(NoReceiversSource&&) noexcept = default;
  ~NoReceiversSource() override { unregister(); }

  Poll poll(internal::Waiter& waiter) override {
    std::lock_guard lock(state_->mu);
    if (state_->receivers == 0) {
      state_->sender_waiters.remove(*node_);
      return Poll::ready;
    }
    internal::park(state_->sender_waiters, *node_, waiter);
    return Poll::pending;
  }
  void unregister() noexcept override {
    if (!node_) return;
    std::lock_guard lock(state_->mu);
    state_->sender_waiters.remove(*node_);
  }

 private:
  std::shared_ptr<internal::WatchState<T>> state_;
  std::unique_ptr<internal::WaitNode> node_;
};

// Sending side of a watch. Move-only; when destroyed, receivers see "closed".
template <typename T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<internal::WatchState<T>> s) : state_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  // Publishes a new value (even when no receiver is left).
  void send(T value) {
    send_modify([&](T& v) { v = std::move(value); });
  }
  // Publishes and returns the previous value.
  T send_replace(T value) {
    std::lock_guard lock(state_->mu);
    std::swap(state_->value, value);
    publish_locked();
    return value;
  }
  // Modifies the value in place under the lock and publishes it.
  template <typename F>
  void send_modify(F&& f) {
    std::lock_guard lock(state_->mu);
    std::forward<F>(f)(state_->value);
    publish_locked();
  }
  // Modifies in place; publishes only when f returns true. Returns f's answer.
  template <typename F>
  bool send_if_modified(F&& f) {
    std::lock_guard lock(state_->mu);
    if (!std::forward<F>(f)(state_->value)) return false;
    publish_locked();
    return true;
  }
  T get() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }
  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::uint64_t v;
    {
      std::lock_guard lock(state_->mu);
      v = state_->version;
    }
    return WatchReceiver<T>(state_, v);
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mu);
    return state_->receivers;
  }
  // Completes once the watch has no receiver (at once when it has none now).
  boost::asio::awaitable<void> receivers_gone() const {
    NoReceiversSource<T> src(state_);
    co_await internal::wait_ready(src);
  }
  NoReceiversSource<T> receivers_gone_source() const { return NoReceiversSource<T>(state_); }
  // Ends the watch now, as destroying the sender does.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->sender_alive = false;
      state_->waiters.wake_all();
    }
    state_.reset();
  }
  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  void publish_locked() {
    ++state_->version;
    state_->waiters.wake_all();
  }
  std::shared_ptr<internal::WatchState<T>> state_;
};

// A watch holding `initial`; the receiver has seen it.
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto s = std::make_shared<internal::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}

}  // namespace quarn::rt
