// Timers and timeouts on the runtime's replaceable clock (rt/clock.h).
//
//   co_await rt::sleep_for(clock, 5s);
//   auto r = co_await rt::timeout(clock, 30s, rx.recv());   // std::expected<T, Elapsed>
//   rt::Sleep grace(clock, deadline);                       // a select source
//   rt::Interval tick(clock, 5s);                           // periodic select source
//
// The overloads without a clock use the clock of the current runtime.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "rt/clock.h"
#include "rt/errors.h"
#include "rt/source.h"

namespace quarn::rt {

namespace internal {
class TimerEntry;
// True when `body` finished before `deadline`; otherwise `body` was cancelled.
boost::asio::awaitable<bool> race_deadline(Clock& clock, Clock::TimePoint deadline,
                                           boost::asio::awaitable<void> body);
template <typename T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> body, std::optional<T>& out) {
  out.emplace(co_await std::move(body));
}
}  // namespace internal

// The clock of the current runtime (rt::Handle::current().clock()).
Clock& current_clock();

// A one-shot timer: ready once the clock reaches the deadline (at once when
// it already has). Select source; one owner at a time.
class Sleep final : public Source {
 public:
  Sleep(Clock& clock, Clock::TimePoint deadline);
  Sleep(Sleep&&) noexcept;
  ~Sleep() override;

  Poll poll(internal::Waiter& waiter) override;
  void unregister() noexcept override;

  Clock::TimePoint deadline() const noexcept { return deadline_; }
  bool is_elapsed() const { return clock_->now() >= deadline_; }
  // Moves the deadline; an armed timer is replaced.
  void reset(Clock::TimePoint deadline);

 private:
  void disarm() noexcept;

  Clock* clock_;
  Clock::TimePoint deadline_;
  std::shared_ptr<internal::TimerEntry> entry_;
};

// A periodic tick. The first tick is due at `start` (default: now); each tick
// is due one period after the previous one, and a late tick pushes the
// following ticks back (the next is due one period after it was seen).
// Select source (the tick's instant is in last_tick()); one owner at a time.
class Interval final : public Source {
 public:
  Interval(Clock& clock, Clock::Duration period);
  Interval(Clock& clock, Clock::Duration period, Clock::TimePoint start);

  Poll poll(internal::Waiter& waiter) override;
  void unregister() noexcept override { sleep_.unregister(); }

  // Waits for the next tick and returns its instant.
  boost::asio::awaitable<Clock::TimePoint> tick();
  Clock::TimePoint last_tick() const noexcept { return last_; }
  Clock::TimePoint next_due() const noexcept { return sleep_.deadline(); }

 private:
  Clock* clock_;
  Clock::Duration period_;
  Sleep sleep_;
  Clock::TimePoint last_{};
};

boost::asio::awaitable<void> sleep_until(Clock& clock, Clock::TimePoint deadline);
boost::asio::awaitable<void> sleep_for(Clock& clock, Clock::Duration d);
boost::asio::awaitable<void> sleep_until(Clock::TimePoint deadline);
boost::asio::awaitable<void> sleep_for(Clock::Duration d);

// Runs `body` until `deadline`. When the deadline comes first, `body` is
// cancelled (it unwinds at its suspension point) and Elapsed is returned.
template <typename T>
boost::asio::awaitable<std::expected<T, Elapsed>> timeout_at(Clock& clock, Clock::TimePoint deadline,
                                                             boost::asio::awaitable<T> body) {
  // Kept as separate statements: g++ 12 miscompiles co_await inside conditions here.
  if constexpr (std::is_void_v<T>) {
    const bool finished = co_await internal::race_deadline(clock, deadline, std::move(body));
    if (!finished) co_return std::unexpected(Elapsed{});
    co_return std::expected<void, Elapsed>{};
  } else {
    std::optional<T> out;
    const bool finished =
        co_await internal::race_deadline(clock, deadline, internal::store_into(std::move(body), out));
    if (!finished) co_return std::unexpected(Elapsed{});
    co_return std::move(*out);
  }
}

template <typename T>
boost::asio::awaitable<std::expected<T, Elapsed>> timeout(Clock& clock, Clock::Duration d,
                                                          boost::asio::awaitable<T> body) {
  return timeout_at(clock, clock.now() + d, std::move(body));
}

template <typename T>
boost::asio::awaitable<std::expected<T, Elapsed>> timeout(Clock::Duration d,
                                                          boost::asio::awaitable<T> body) {
  Clock& clock = current_clock();
  return timeout_at(clock, clock.now() + d, std::move(body));
}

}  // namespace quarn::rt
