// Multi-producer, single-consumer channels for tasks.
//
//   auto [tx, rx] = rt::bounded<Event>(256);   // a full channel suspends the sender
//   co_await tx.send(ev);                      // std::expected<void, SendError<Event>>
//   for (;;) {
//     std::optional<Event> ev = co_await rx.recv();   // std::nullopt once closed and drained
//     if (!ev) break;
//     ...
//   }
//
//   auto [utx, urx] = rt::unbounded<Event>(); // send never waits
//   utx.send(ev);
//
// A channel is closed for the receiver when every sender is gone (after the
// buffered items are taken) and for the senders when the receiver is gone or
// called close(). Senders are copyable (each copy counts as a sender); the
// receiver is move-only. All operations are thread-safe; one receiver at a time.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "rt/errors.h"
#include "rt/internal/semaphore_core.h"
#include "rt/internal/wait.h"
#include "rt/source.h"

namespace quarn::rt {

// Why try_recv gave nothing.
enum class TryRecvError { empty, closed };

// Why try_send did not send; the value comes back.
template <typename T>
struct TrySendError {
  enum class Kind { full, closed };
  Kind kind;
  T value;
  std::string message() const { return kind == Kind::full ? "channel full" : "channel closed"; }
};

namespace internal {

template <typename T>
struct ChanState {
  explicit ChanState(std::optional<std::size_t> capacity) {
    if (capacity) sem = std::make_unique<SemaphoreCore>(*capacity);
  }

  std::mutex mu;
  std::deque<T> items;
  WaitList rx_waiters;
  WaitList gone_waiters;  // senders waiting for the receiver to go
  std::size_t senders = 1;
  bool rx_closed = false;
  std::unique_ptr<SemaphoreCore> sem;  // capacity permits of a bounded channel
  std::size_t capacity = 0;

  void add_sender() {
    std::lock_guard lock(mu);
    ++senders;
  }
  void drop_sender() {
    std::lock_guard lock(mu);
    if (--senders == 0) rx_waiters.wake_all();
  }
  // Pushes under the lock; false (value untouched) when the receiver is gone.
  bool push(T& value) {
    std::lock_guard lock(mu);
    if (rx_closed) return false;
    items.push_back(std::move(value));
    rx_waiters.wake_all();
    return true;
  }
  void close_rx() {
    {
      std::lock_guard lock(mu);
      rx_closed = true;
      gone_waiters.wake_all();
    }
    if (sem) sem->close();
  }
  // Takes the next item; nullopt with `closed` telling whether none will come.
  std::optional<T> pop(bool& closed) {
    std::optional<T> v;
    {
      std::lock_guard lock(mu);
      if (!items.empty()) {
        v.emplace(std::move(items.front()));
        items.pop_front();
      } else {
        closed = senders == 0 || rx_closed;
      }
    }
    if (v && sem) sem->release(1);
    return v;
  }
  std::optional<T> poll_pop(WaitNode& node, Waiter& waiter, bool& closed) {
    std::optional<T> v;
    {
      std::lock_guard lock(mu);
      if (!items.empty()) {
        v.emplace(std::move(items.front()));
        items.pop_front();
      } else {
        closed = senders == 0 || rx_closed;
        if (!closed) park(rx_waiters, node, waiter);
      }
    }
    if (v && sem) sem->release(1);
    return v;
  }
  void withdraw(WaitNode& node) noexcept {
    std::lock_guard lock(mu);
    rx_waiters.remove(node);
  }
};

}  // namespace internal

template <typename T>
class Receiver;

// Select source of a sender: ready once the receiver is gone (or closed).
template <typename T>
class ReceiverGoneSource final : public Source {
 public:
  explicit ReceiverGoneSource(std::shared_ptr<internal::ChanState<T>> state)
      : state_(std::move(state)), node_(std::make_unique<internal::WaitNode>()) {}
  ReceiverGoneSource(ReceiverGoneSource&&) noexcept = default;
  ~ReceiverGoneSource() override { unregister(); }

  Poll poll(internal::Waiter& waiter) override {
    std::lock_guard lock(state_->mu);
    if (state_->rx_closed) return Poll::ready;
    internal::park(state_->gone_waiters, *node_, waiter);
    return Poll::pending;
  }
  void unregister() noexcept override {
    if (!node_) return;
    std::lock_guard lock(state_->mu);
    state_->gone_waiters.remove(*node_);
  }

 private:
  std::shared_ptr<internal::ChanState<T>> state_;
  std::unique_ptr<internal::WaitNode> node_;
};

// Select source: ready with the next item of a receiver (take it with
// take()), or at the end of the channel, which counts or is skipped as asked.
template <typename T>
class RecvSource final : public Source {
 public:
  RecvSource(Receiver<T>& rx, OnClosed on_closed)
      : state_(rx.state_), on_closed_(on_closed), node_(std::make_unique<internal::WaitNode>()) {}
  RecvSource(RecvSource&&) noexcept = default;
  ~RecvSource() override { unregister(); }

  Poll poll(internal::Waiter& waiter) override {
    bool closed = false;
    value_ = state_->poll_pop(*node_, waiter, closed);
    if (value_) return Poll::ready;
    if (closed) return on_closed_ == OnClosed::counts ? Poll::ready : Poll::skip;
    return Poll::pending;
  }
  void unregister() noexcept override {
    if (node_) state_->withdraw(*node_);
  }
  // The item received; nullopt when the source completed by the channel's end.
  std::optional<T> take() { return std::exchange(value_, std::nullopt); }

 private:
  std::shared_ptr<internal::ChanState<T>> state_;
  OnClosed on_closed_;
  std::unique_ptr<internal::WaitNode> node_;
  std::optional<T> value_;
};

// Receiving end. Move-only; dropping it closes the channel for the senders
// and drops buffered items.
template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<internal::ChanState<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The next item; nullopt once the channel is closed and empty.
  boost::asio::awaitable<std::optional<T>> recv() {
    RecvSource<T> src(*this, OnClosed::counts);
    co_await internal::wait_ready(src);
    co_return src.take();
  }
  std::expected<T, TryRecvError> try_recv() {
    bool closed = false;
    if (auto v = state_->pop(closed)) return std::move(*v);
    return std::unexpected(closed ? TryRecvError::closed : TryRecvError::empty);
  }
  RecvSource<T> recv_source(OnClosed on_closed = OnClosed::counts) { return RecvSource<T>(*this, on_closed); }
  // Refuses further sends; buffered items can still be received.
  void close() { state_->close_rx(); }
  std::size_t size() const {
    std::lock_guard lock(state_->mu);
    return state_->items.size();
  }
  bool is_empty() const { return size() == 0; }
  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  friend class RecvSource<T>;
  void release() {
    if (!state_) return;
    state_->close_rx();
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mu);
      dropped.swap(state_->items);
    }
    state_.reset();
  }
  std::shared_ptr<internal::ChanState<T>> state_;
};

// Sending end of a bounded channel. Copyable; each copy is one sender.
template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<internal::ChanState<T>> s) : state_(std::move(s)) {}
  Sender(const Sender& o) : state_(o.state_) {
    if (state_) state_->add_sender();
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() {
    if (state_) state_->drop_sender();
  }

  // Waits for room (senders are served in arrival order), then queues the
  // value. Fails, handing the value back, once the receiver is gone.
  boost::asio::awaitable<std::expected<void, SendError<T>>> send(T value) {
    auto state = state_;
    internal::AcquireSource room(*state->sem, 1);
    co_await internal::wait_ready(room);
    if (room.closed()) co_return std::unexpected(SendError<T>{std::move(value)});
    if (!state->push(value)) {
      state->sem->release(1);
      co_return std::unexpected(SendError<T>{std::move(value)});
    }
    co_return std::expected<void, SendError<T>>{};
  }
  std::expected<void, TrySendError<T>> try_send(T value) {
    using E = TrySendError<T>;
    if (!state_->sem->try_acquire(1)) {
      auto kind = state_->sem->is_closed() ? E::Kind::closed : E::Kind::full;
      return std::unexpected(E{kind, std::move(value)});
    }
    if (!state_->push(value)) {
      state_->sem->release(1);
      return std::unexpected(E{E::Kind::closed, std::move(value)});
    }
    return {};
  }
  bool is_closed() const { return state_->sem->is_closed(); }
  // A select source that completes once the receiver is gone.
  ReceiverGoneSource<T> receiver_gone() const { return ReceiverGoneSource<T>(state_); }
  std::size_t capacity() const { return state_->capacity; }
  // Senders waiting for room (a diagnostic; may change at once).
  std::size_t waiting_senders() const { return state_->sem->waiting(); }
  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  std::shared_ptr<internal::ChanState<T>> state_;
};

// Sending end of an unbounded channel. Copyable; each copy is one sender.
template <typename T>
class UnboundedSender {
 public:
  UnboundedSender() = default;
  explicit UnboundedSender(std::shared_ptr<internal::ChanState<T>> s) : state_(std::move(s)) {}
  UnboundedSender(const UnboundedSender& o) : state_(o.state_) {
    if (state_) state_->add_sender();
  }
  UnboundedSender(UnboundedSender&&) noexcept = default;
  UnboundedSender& operator=(UnboundedSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~UnboundedSender() {
    if (state_) state_->drop_sender();
  }

  // Queues the value at once; fails, handing it back, once the receiver is gone.
  std::expected<void, SendError<T>> send(T value) {
    if (!state_->push(value)) return std::unexpected(SendError<T>{std::move(value)});
    return {};
  }
  bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return state_->rx_closed;
  }
  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  std::shared_ptr<internal::ChanState<T>> state_;
};

// A channel holding at most `capacity` (at least 1) items.
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  if (capacity == 0) capacity = 1;
  auto s = std::make_shared<internal::ChanState<T>>(capacity);
  s->capacity = capacity;
  return {Sender<T>(s), Receiver<T>(s)};
}

// A channel without a bound.
template <typename T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded() {
  auto s = std::make_shared<internal::ChanState<T>>(std::nullopt);
  return {UnboundedSender<T>(s), Receiver<T>(s)};
}

}  // namespace quarn::rt
