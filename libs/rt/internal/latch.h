// A one-time event that tasks wait on: once set it stays set and every
// waiter, present or later, is ready. Thread-safe.
#pragma once

#include <memory>
#include <mutex>

#include "rt/internal/wait.h"

namespace quarn::rt::internal {

class Latch {
 public:
  // Sets the latch; returns false when it was already set.
  bool set() noexcept {
    std::lock_guard lock(mu_);
    if (set_) return false;
    set_ = true;
    waiters_.wake_all();
    return true;
  }
  bool is_set() const noexcept {
    std::lock_guard lock(mu_);
    return set_;
  }
  Poll poll(WaitNode& node, Waiter& waiter) noexcept {
    std::lock_guard lock(mu_);
    if (set_) return Poll::ready;
    park(waiters_, node, waiter);
    return Poll::pending;
  }
  void withdraw(WaitNode& node) noexcept {
    std::lock_guard lock(mu_);
    waiters_.remove(node);
  }

 private:
  mutable std::mutex mu_;
  bool set_ = false;
  WaitList waiters_;
};

// Source over a latch owned by a shared object `Owner` that exposes `latch()`.
class LatchSource final : public Source {
 public:
  LatchSource(std::shared_ptr<void> owner, Latch& latch)
      : owner_(std::move(owner)), latch_(&latch), node_(std::make_unique<WaitNode>()) {}
  LatchSource(LatchSource&&) noexcept = default;
  ~LatchSource() override { unregister(); }
  Poll poll(Waiter& waiter) override { return latch_->poll(*node_, waiter); }
  void unregister() noexcept override {
    if (node_) latch_->withdraw(*node_);
  }

 private:
  std::shared_ptr<void> owner_;  // keeps the latch alive
  Latch* latch_;
  std::unique_ptr<WaitNode> node_;
};

// Waits until the latch is set.
asio::awaitable<void> wait_latch(std::shared_ptr<void> owner, Latch& latch);

}  // namespace quarn::rt::internal
