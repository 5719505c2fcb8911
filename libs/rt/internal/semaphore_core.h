// Fair (first-in first-out) counting semaphore core shared by Semaphore,
// AsyncMutex, RwLock and the bounded channel. Permits are handed to waiters in
// arrival order: a waiter at the head that wants more permits than are free
// holds back later, smaller requests.
#pragma once

#include <cstddef>
#include <mutex>

#include "rt/internal/wait.h"

namespace quarn::rt::internal {

// Thread-safe.
class SemaphoreCore {
 public:
  explicit SemaphoreCore(std::size_t permits) : permits_(permits) {}

  enum class Acquire { acquired, pending, closed };

  // One look of an acquisition of `n` permits through `node`: takes them when
  // the node was granted them or none wait ahead, otherwise queues the node.
  Acquire poll_acquire(WaitNode& node, Waiter& waiter, std::size_t n);
  bool try_acquire(std::size_t n);
  void release(std::size_t n);
  // Withdraws a queued node; permits granted to it but not taken go back.
  void withdraw(WaitNode& node) noexcept;
  // Fails every queued and later acquisition; held permits stay valid.
  void close();
  bool is_closed() const;
  std::size_t available() const;
  // Number of queued acquisitions (a diagnostic).
  std::size_t waiting() const;

 private:
  void grant_locked() noexcept;

  mutable std::mutex mu_;
  std::size_t permits_;
  bool closed_ = false;
  WaitList waiters_;
};

// Source that acquires `n` permits of a core.
class AcquireSource final : public Source {
 public:
  AcquireSource(SemaphoreCore& core, std::size_t n) : core_(core), n_(n) {}
  ~AcquireSource() override { unregister(); }
  Poll poll(Waiter& waiter) override;
  void unregister() noexcept override { core_.withdraw(node_); }
  // True when the wait ended because the semaphore was closed.
  bool closed() const noexcept { return closed_; }

 private:
  SemaphoreCore& core_;
  std::size_t n_;
  WaitNode node_;
  bool closed_ = false;
};

}  // namespace quarn::rt::internal
