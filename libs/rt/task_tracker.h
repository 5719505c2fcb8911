// TaskTracker: counts the tasks of one owner so that shutdown can wait until
// every one of them has ended.
//
//   rt::TaskTracker tracker;
//   tracker.spawn(handle, worker());        // counted until its frame is gone
//   ...
//   stop.cancel();                          // the owner's stop signal
//   tracker.close();
//   co_await tracker.wait();                // closed and no tracked task alive
//
// A task counts from its spawn until its coroutine frame is destroyed (after
// it returned, failed or unwound from an abort), so its destructors have run
// when wait() completes. Closing does not refuse new tasks; it only allows
// wait() to complete once the count reaches zero. Thread-safe; shared by
// reference among its users (it must outlive the tasks it tracks, which hold
// only its shared state).
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "rt/task.h"
#include "rt/watch.h"

namespace quarn::rt {

class TaskTracker {
  struct Count {
    std::size_t live = 0;
    bool closed = false;
  };
  struct State {
    WatchSender<Count> tx;
  };

 public:
  // Counts one task while it lives. Move-only.
  class Token {
   public:
    Token(Token&& o) noexcept : state_(std::move(o.state_)) {}
    Token& operator=(Token&&) = delete;
    ~Token() {
      if (state_) state_->tx.send_modify([](Count& c) { --c.live; });
    }

   private:
    friend class TaskTracker;
    explicit Token(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  TaskTracker() : state_(make_state()) {}
  TaskTracker(const TaskTracker&) = delete;
  TaskTracker& operator=(const TaskTracker&) = delete;

  // A token that counts one more task until it is dropped.
  Token token() {
    state_->tx.send_modify([](Count& c) { ++c.live; });
    return Token(state_);
  }

  // Spawns `body` on `rt`, counted until its frame is gone.
  template <typename T>
  JoinHandle<T> spawn(const Handle& rt, boost::asio::awaitable<T> body) {
    return rt::spawn(rt, tracked(std::move(body), token()));
  }

  void close() {
    state_->tx.send_modify([](Count& c) { c.closed = true; });
  }
  void reopen() {
    state_->tx.send_modify([](Count& c) { c.closed = false; });
  }
  bool is_closed() const { return state_->tx.get().closed; }
  // Tracked tasks alive now.
  std::size_t len() const { return state_->tx.get().live; }
  bool is_empty() const { return len() == 0; }

  // Completes once the tracker is closed and no tracked task is alive.
  boost::asio::awaitable<void> wait() const {
    auto rx = state_->tx.subscribe();
    co_await rx.wait_for([](const Count& c) { return c.closed && c.live == 0; });
  }

 private:
  static std::shared_ptr<State> make_state() {
    auto [tx, rx] = watch(Count{});
    auto s = std::make_shared<State>();
    s->tx = std::move(tx);
    return s;
  }

  template <typename T>
  static boost::asio::awaitable<T> tracked(boost::asio::awaitable<T> body, Token token) {
    (void)token;  // lives in this frame until the frame is destroyed
    co_return co_await std::move(body);
  }

  std::shared_ptr<State> state_;
};

}  // namespace quarn::rt
