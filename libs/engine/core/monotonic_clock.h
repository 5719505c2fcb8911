// MonotonicClock: the monotonic time of the engine's own threads (as opposed
// to its tasks, whose timers use rt::Clock), with a wait that a test clock can
// end by moving time.
//
//   std::unique_lock lock(mu);
//   clock.wait_until(cv, lock, deadline);   // woken, or the clock reached the deadline
//
// steady_monotonic_clock() is the real steady clock. ManualMonotonicClock
// stands still until a test moves it; moving it wakes every waiting thread,
// which then looks at the time again. Implementations are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace quarn::engine::core {

class MonotonicClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~MonotonicClock() = default;
  [[nodiscard]] virtual TimePoint now() const = 0;
  // With `lock` (on the mutex guarding the waiter's state) held: waits on `cv`
  // until it is notified, or until now() reaches `deadline` when one is given.
  // May return early (callers look at their state and the time again).
  virtual void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          std::optional<TimePoint> deadline) = 0;
};

// The real steady clock (shared, lives for the whole process).
[[nodiscard]] MonotonicClock& steady_monotonic_clock();

// A clock that moves only when told to; for tests. Waiting threads must not
// be destroyed while the clock is being moved.
class ManualMonotonicClock final : public MonotonicClock {
 public:
  ManualMonotonicClock();
  [[nodiscard]] TimePoint now() const override;
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  std::optional<TimePoint> deadline) override;

  // Moves time forward and wakes every waiting thread.
  void advance(Duration d);
  // How many waits have begun so far (a thread that finished its pass and
  // waits again adds one).
  [[nodiscard]] std::uint64_t waits() const;
  // Blocks the calling test thread until at least `n` waits have begun, or
  // `limit` of real time passed; true when reached.
  bool wait_for_waits(std::uint64_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Moves time forward and blocks until `threads` waits have begun since,
  // each after seeing the new time: with that many threads waiting on the
  // clock, each has then done what the new time asks and waits again.
  // False when `limit` of real time passed first.
  bool advance_and_settle(Duration d, std::size_t threads = 1,
                          std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct Sleeper {
    std::condition_variable* cv;
    std::mutex* mu;
  };
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  TimePoint now_;
  std::uint64_t waits_ = 0;
  std::vector<Sleeper> sleepers_;
};

}  // namespace quarn::engine::core
