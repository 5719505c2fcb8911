// Parking and waking of tasks: the one place that talks to Asio's completion
// machinery. Every primitive keeps its waiters in a WaitList guarded by its own
// mutex and wakes them with Waiter::wake; a task waits with wait_ready().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>

#include <boost/system/error_code.hpp>

#include <boost/asio/awaitable.hpp>

#include "rt/source.h"

namespace quarn::rt::internal {

namespace asio = boost::asio;

// One parked task. Lives in the waiting coroutine's frame; `wake` may be
// called from any thread while the waiter is registered somewhere.
class Waiter {
 public:
  Waiter();
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Marks the waiter woken and resumes the task if it is parked. Thread-safe.
  void wake() noexcept;
  // Clears the woken mark before a new look at the sources (owning task only).
  void reset() noexcept;
  // Completes once woken (at once when woken since the last reset). Throws
  // boost::system::system_error(operation_aborted) when the task is cancelled.
  asio::awaitable<void> wait();

  // Internal: the parked task's resumption, set while it waits.
  struct State {
    std::mutex mu;
    bool woken = false;
    std::move_only_function<void(boost::system::error_code)> resume;
  };

 private:
  State state_;
};

// Node of an intrusive waiter list; owned by a source, linked while it waits.
struct WaitNode {
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  Waiter* waiter = nullptr;
  bool linked = false;
  // Hand-off state used by fair primitives (semaphore permits, notify permits).
  std::size_t want = 0;
  bool granted = false;
  bool forwardable = false;  // a granted notify_one permit that is passed on if unused
};

// FIFO list of nodes. Not thread-safe: guarded by the owning primitive's mutex.
class WaitList {
 public:
  bool empty() const noexcept { return head_ == nullptr; }
  std::size_t size() const noexcept { return size_; }
  WaitNode* front() const noexcept { return head_; }
  void push_back(WaitNode& n) noexcept;
  void remove(WaitNode& n) noexcept;
  WaitNode* pop_front() noexcept;
  // Unlinks and wakes every node.
  void wake_all() noexcept;

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
  std::size_t size_ = 0;
};

// Registers `node` for `waiter` on `list` (or just retargets it when already linked).
inline void park(WaitList& list, WaitNode& node, Waiter& waiter) noexcept {
  node.waiter = &waiter;
  if (!node.linked) list.push_back(node);
}

// Waits until `source` answers ready or skip, and returns that answer. The
// source is unregistered however the wait ends.
asio::awaitable<Poll> wait_ready(Source& source);

// Looks at the enabled sources in order (from `start`, wrapping) until one
// completes in a way that counts; sets the bit of every source that completed.
// Returns its index, or sources.size() when every source is disabled.
asio::awaitable<std::size_t> select_from(std::span<Source* const> sources,
                                         std::uint64_t& disabled, bool random_start);

}  // namespace quarn::rt::internal
