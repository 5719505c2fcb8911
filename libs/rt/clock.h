// Clock: the replaceable monotonic clock behind every timer and timeout of
// the runtime. The runtime's default is the real steady clock; tests build the
// runtime with a ManualClock and move time by hand, so a 30-second timeout is
// tested in microseconds of real time.
//
//   auto clock = std::make_shared<rt::ManualClock>();
//   rt::Runtime runtime({.clock = clock});
//   ... a task starts `co_await rt::sleep_for(30s)` ...
//   clock->wait_armed(1);      // until the task's timer is armed
//   clock->advance(30s);       // the task wakes now
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace quarn::rt {

namespace internal {
class TimerEntry;
}

// Interface of a monotonic clock with timers. Implementations are thread-safe.
class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Internal to timers: wakes `entry` once now() reaches its deadline.
  virtual void arm(const std::shared_ptr<internal::TimerEntry>& entry) = 0;
  // Internal to timers: forgets an armed entry (it will not fire).
  virtual void disarm(internal::TimerEntry& entry) noexcept = 0;
};

// A clock that only moves when told to. Timers fire inside advance()/set().
// Thread-safe; the clock must outlive every timer armed on it.
class ManualClock final : public Clock {
 public:
  // Starts at an arbitrary fixed instant (one hour after the epoch of steady_clock).
  ManualClock();
  explicit ManualClock(TimePoint start);
  ~ManualClock() override;

  TimePoint now() const override;
  void arm(const std::shared_ptr<internal::TimerEntry>& entry) override;
  void disarm(internal::TimerEntry& entry) noexcept override;

  // Moves time forward by `d` and fires every timer that became due.
  void advance(Duration d);
  // Moves time to `t` (never backwards) and fires every due timer.
  void set(TimePoint t);
  // Moves time to the earliest armed deadline, if any, and fires it.
  std::optional<TimePoint> advance_to_next();
  // Number of timers armed and not yet fired.
  std::size_t armed() const;
  std::optional<TimePoint> next_deadline() const;
  // Blocks the calling thread (never a runtime thread) until at least `n`
  // timers are armed or `limit` of real time passed; true when reached.
  bool wait_armed(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  void fire_due();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  TimePoint now_;
  std::unordered_map<internal::TimerEntry*, std::shared_ptr<internal::TimerEntry>> armed_;
};

}  // namespace quarn::rt
