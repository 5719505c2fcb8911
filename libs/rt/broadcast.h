// Broadcast: every value sent reaches every receiver subscribed at the time.
// The channel keeps the last `capacity` values; a receiver that falls further
// behind loses the oldest ones and is told how many (Lagged) before it
// continues with the oldest value still kept.
//
//   auto [tx, rx] = rt::broadcast<Frame>(64);
//   auto rx2 = tx.subscribe();
//   tx.send(frame);
//   auto f = co_await rx.recv();   // std::expected<Frame, BroadcastError>
//
// Senders and receivers are copyable (a copied receiver continues from the
// same position). Values are copied to each receiver. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "rt/errors.h"
#include "rt/internal/wait.h"
#include "rt/source.h"

namespace quarn::rt {

// Why a broadcast receive gave no value.
struct BroadcastError {
  enum class Kind { closed, lagged };
  Kind kind = Kind::closed;
  std::uint64_t skipped = 0;  // for `lagged`
  std::string message() const {
    return kind == Kind::closed ? Closed{}.message() : Lagged{skipped}.message();
  }
};

namespace internal {

template <typename T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  const std::size_t capacity;
  std::deque<T> buffer;
  std::uint64_t head_seq = 0;  // sequence number of buffer.front()
  std::uint64_t next_seq = 0;  // sequence number of the next value sent
  std::size_t senders = 1;
  std::size_t receivers = 0;
  WaitList waiters;
};

}  // namespace internal

template <typename T>
class BroadcastReceiver;

// Select source of a broadcast receiver: ready with a value (take()), a lag
// report, or the end (counts or skipped as asked). The receiver must stay in
// place (not moved) while its sources exist.
template <typename T>
class BroadcastSource final : public Source {
 public:
  BroadcastSource(BroadcastReceiver<T>& rx, OnClosed on_closed)
      : state_(rx.state_), next_(&rx.next_), on_closed_(on_closed),
        node_(std::make_unique<internal::WaitNode>()) {}
  BroadcastSource(BroadcastSource&&) noexcept = default;
  ~BroadcastSource() override { unregister(); }

  Poll poll(internal::Waiter& waiter) override {
    std::lock_guard lock(state_->mu);
    auto& s = *state_;
    if (*next_ < s.head_seq) {
      result_ = std::unexpected(BroadcastError{BroadcastError::Kind::lagged, s.head_seq - *next_});
      *next_ = s.head_seq;
      s.waiters.remove(*node_);
      return Poll::ready;
    }
    if (*next_ < s.next_seq) {
      result_ = s.buffer[*next_ - s.head_seq];
      ++*next_;
      s.waiters.remove(*node_);
      return Poll::ready;
    }
    if (s.senders == 0) {
      result_ = std::unexpected(BroadcastError{BroadcastError::Kind::closed, 0});
      s.waiters.remove(*node_);
      return on_closed_ == OnClosed::counts ? Poll::ready : Poll::skip;
    }
    internal::park(s.waiters, *node_, waiter);
    return Poll::pending;
  }
  void unregister() noexcept override {
    if (!node_) return;
    std::lock_guard lock(state_->mu);
    state_->waiters.remove(*node_);
  }
  std::expected<T, BroadcastError> take() { return std::move(*result_); }

 private:
  std::shared_ptr<internal::BroadcastState<T>> state_;
  std::uint64_t* next_;
  OnClosed on_closed_;
  std::unique_ptr<internal::WaitNode> node_;
  std::optional<std::expected<T, BroadcastError>> result_;
};

template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(std::shared_ptr<internal::BroadcastState<T>> s, std::uint64_t next)
      : state_(std::move(s)), next_(next) {
    if (state_) {
      std::lock_guard lock(state_->mu);
      ++state_->receivers;
    }
  }
  BroadcastReceiver(const BroadcastReceiver& o) : BroadcastReceiver(o.state_, o.next_) {}
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : state_(std::move(o.state_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver o) noexcept {
    std::swap(state_, o.state_);
    std::swap(next_, o.next_);
    return *this;
  }
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    --state_->receivers;
  }

  // The next value, a lag report, or Closed once every sender is gone and
  // everything sent was received.
  boost::asio::awaitable<std::expected<T, BroadcastError>> recv() {
    BroadcastSource<T> src(*this, OnClosed::counts);
    co_await internal::wait_ready(src);
    co_return src.take();
  }
  BroadcastSource<T> recv_source(OnClosed on_closed = OnClosed::counts) {
    return BroadcastSource<T>(*this, on_closed);
  }
  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  friend class BroadcastSource<T>;
  std::shared_ptr<internal::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

template <typename T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  explicit BroadcastSender(std::shared_ptr<internal::BroadcastState<T>> s) : state_(std::move(s)) {}
  BroadcastSender(const BroadcastSender& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lock(state_->mu);
      ++state_->senders;
    }
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    if (--state_->senders == 0) state_->waiters.wake_all();
  }

  // Sends to every current receiver; returns how many there are. With no
  // receiver the value is handed back as an error.
  std::expected<std::size_t, SendError<T>> send(T value) {
    std::lock_guard lock(state_->mu);
    auto& s = *state_;
    if (s.receivers == 0) return std::unexpected(SendError<T>{std::move(value)});
    s.buffer.push_back(std::move(value));
    ++s.next_seq;
    if (s.buffer.size() > s.capacity) {
      s.buffer.pop_front();
      ++s.head_seq;
    }
    s.waiters.wake_all();
    return s.receivers;
  }
  // A receiver that gets the values sent from now on.
  BroadcastReceiver<T> subscribe() const {
    std::uint64_t next;
    {
      std::lock_guard lock(state_->mu);
      next = state_->next_seq;
    }
    return BroadcastReceiver<T>(state_, next);
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mu);
    return state_->receivers;
  }

 private:
  std::shared_ptr<internal::BroadcastState<T>> state_;
};

// A broadcast channel keeping the last `capacity` (at least 1) values.
template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  auto s = std::make_shared<internal::BroadcastState<T>>(capacity == 0 ? 1 : capacity);
  return {BroadcastSender<T>(s), BroadcastReceiver<T>(s, 0)};
}

}  // namespace quarn::rt
