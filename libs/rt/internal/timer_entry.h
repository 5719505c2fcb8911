// A timer armed on a Clock: the clock fires it at its deadline, which wakes
// the task registered on it (if any).
#pragma once

#include <memory>
#include <mutex>

#include "rt/clock.h"
#include "rt/internal/wait.h"

namespace quarn::rt::internal {

// Thread-safe.
class TimerEntry {
 public:
  explicit TimerEntry(Clock::TimePoint deadline) : deadline_(deadline) {}

  Clock::TimePoint deadline() const noexcept { return deadline_; }

  void fire() noexcept {
    std::lock_guard lock(mu_);
    fired_ = true;
    if (waiter_) waiter_->wake();
  }
  bool fired() const noexcept {
    std::lock_guard lock(mu_);
    return fired_;
  }
  // Sets (or clears, with nullptr) the task woken at the deadline.
  void set_waiter(Waiter* w) noexcept {
    std::lock_guard lock(mu_);
    waiter_ = w;
  }

  // Clock-specific state (the real clock's Asio timer).
  std::shared_ptr<void> clock_state;

 private:
  const Clock::TimePoint deadline_;
  mutable std::mutex mu_;
  bool fired_ = false;
  Waiter* waiter_ = nullptr;
};

}  // namespace quarn::rt::internal
