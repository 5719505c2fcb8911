#include "engine/core/monotonic_clock.h"

#include <algorithm>

namespace quarn::engine::core {
namespace {

class SteadyMonotonicClock final : public MonotonicClock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  std::optional<TimePoint> deadline) override {
    if (deadline) {
      cv.wait_until(lock, *deadline);
    } else {
      cv.wait(lock);
    }
  }
};

}  // namespace

MonotonicClock& steady_monotonic_clock() {
  static SteadyMonotonicClock clock;
  return clock;
}

ManualMonotonicClock::ManualMonotonicClock() : now_(TimePoint{} + std::chrono::hours(1)) {}

MonotonicClock::TimePoint ManualMonotonicClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualMonotonicClock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                                      std::optional<TimePoint> deadline) {
  {
    std::lock_guard guard(mu_);
    if (deadline && *deadline <= now_) return;
    sleepers_.push_back({&cv, lock.mutex()});
    ++waits_;
  }
  changed_.notify_all();
  // The waiter's mutex stays held until cv.wait releases it, so a move of the
  // clock (which takes that mutex before notifying) can't slip in between.
  cv.wait(lock);
  std::lock_guard guard(mu_);
  auto it = std::find_if(sleepers_.begin(), sleepers_.end(), [&](const Sleeper& s) { return s.cv == &cv; });
  if (it != sleepers_.end()) sleepers_.erase(it);
}

void ManualMonotonicClock::advance(Duration d) {
  std::vector<Sleeper> woken;
  {
    std::lock_guard guard(mu_);
    now_ += d;
    woken = sleepers_;
  }
  for (const auto& s : woken) {
    std::lock_guard lock(*s.mu);
    s.cv->notify_all();
  }
}

std::uint64_t ManualMonotonicClock::waits() const {
  std::lock_guard guard(mu_);
  return waits_;
}

bool ManualMonotonicClock::wait_for_waits(std::uint64_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return waits_ >= n; });
}

bool ManualMonotonicClock::advance_and_settle(Duration d, std::size_t threads, std::chrono::milliseconds limit) {
  std::vector<Sleeper> woken;
  std::uint64_t target;
  {
    // Read the count and move time at once: every wait begun after this has
    // seen the new time.
    std::lock_guard guard(mu_);
    now_ += d;
    target = waits_ + threads;
    woken = sleepers_;
  }
  for (const auto& s : woken) {
    std::lock_guard lock(*s.mu);
    s.cv->notify_all();
  }
  return wait_for_waits(target, limit);
}

}  // namespace quarn::engine::core
