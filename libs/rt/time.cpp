// Timers, timeouts and the two clocks.
#include "rt/time.h"

#include <algorithm>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "rt/internal/runtime_core.h"
#include "rt/internal/timer_entry.h"
#include "rt/internal/wait.h"
#include "rt/runtime.h"

namespace quarn::rt {

namespace asio = boost::asio;

// --- ManualClock ---

ManualClock::ManualClock() : ManualClock(TimePoint{} + std::chrono::hours(1)) {}
ManualClock::ManualClock(TimePoint start) : now_(start) {}
ManualClock::~ManualClock() = default;

Clock::TimePoint ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualClock::arm(const std::shared_ptr<internal::TimerEntry>& entry) {
  bool due;
  {
    std::lock_guard lock(mu_);
    due = entry->deadline() <= now_;
    if (!due) armed_.emplace(entry.get(), entry);
  }
  cv_.notify_all();
  if (due) entry->fire();
}

void ManualClock::disarm(internal::TimerEntry& entry) noexcept {
  std::lock_guard lock(mu_);
  armed_.erase(&entry);
}

void ManualClock::advance(Duration d) {
  {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  fire_due();
}

void ManualClock::set(TimePoint t) {
  {
    std::lock_guard lock(mu_);
    now_ = std::max(now_, t);
  }
  fire_due();
}

std::optional<Clock::TimePoint> ManualClock::advance_to_next() {
  auto next = next_deadline();
  if (next) set(*next);
  return next;
}

std::size_t ManualClock::armed() const {
  std::lock_guard lock(mu_);
  return armed_.size();
}

std::optional<Clock::TimePoint> ManualClock::next_deadline() const {
  std::lock_guard lock(mu_);
  std::optional<TimePoint> next;
  for (auto& [p, e] : armed_) {
    if (!next || e->deadline() < *next) next = e->deadline();
  }
  return next;
}

bool ManualClock::wait_armed(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return armed_.size() >= n; });
}

void ManualClock::fire_due() {
  std::vector<std::shared_ptr<internal::TimerEntry>> due;
  {
    std::lock_guard lock(mu_);
    for (auto it = armed_.begin(); it != armed_.end();) {
      if (it->second->deadline() <= now_) {
        due.push_back(std::move(it->second));
        it = armed_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::sort(due.begin(), due.end(),
            [](const auto& a, const auto& b) { return a->deadline() < b->deadline(); });
  for (auto& e : due) e->fire();
  cv_.notify_all();
}

// --- steady clock ---

namespace internal {

namespace {

class SteadyClock final : public Clock {
 public:
  explicit SteadyClock(asio::io_context& io) : io_(io) {}

  TimePoint now() const override { return std::chrono::steady_clock::now(); }

  void arm(const std::shared_ptr<TimerEntry>& entry) override {
    // Each timer has its own strand so arming and cancelling never race.
    auto timer = std::make_shared<asio::steady_timer>(asio::make_strand(io_), entry->deadline());
    entry->clock_state = timer;
    std::weak_ptr<TimerEntry> weak = entry;
    asio::dispatch(timer->get_executor(), [timer, weak] {
      timer->async_wait([timer, weak](boost::system::error_code ec) {
        if (ec) return;
        if (auto e = weak.lock()) e->fire();
      });
    });
  }

  void disarm(TimerEntry& entry) noexcept override {
    auto timer = std::static_pointer_cast<asio::steady_timer>(std::move(entry.clock_state));
    if (!timer) return;
    try {
      asio::dispatch(timer->get_executor(), [timer] { timer->cancel(); });
    } catch (...) {
      // The timer fires later and finds nobody; nothing is lost.
    }
  }

 private:
  asio::io_context& io_;
};

}  // namespace

std::shared_ptr<Clock> make_steady_clock(asio::io_context& io) {
  return std::make_shared<SteadyClock>(io);
}

asio::awaitable<bool> race_deadline(Clock& clock, Clock::TimePoint deadline,
                                    asio::awaitable<void> body) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(body) || sleep_until(clock, deadline));
  co_return r.index() == 0;
}

}  // namespace internal

Clock& current_clock() { return Handle::current().clock(); }

// --- Sleep ---

Sleep::Sleep(Clock& clock, Clock::TimePoint deadline) : clock_(&clock), deadline_(deadline) {}

Sleep::Sleep(Sleep&& o) noexcept
    : clock_(o.clock_), deadline_(o.deadline_), entry_(std::move(o.entry_)) {}

Sleep::~Sleep() { disarm(); }

void Sleep::disarm() noexcept {
  if (!entry_) return;
  entry_->set_waiter(nullptr);
  clock_->disarm(*entry_);
  entry_.reset();
}

Poll Sleep::poll(internal::Waiter& waiter) {
  if (clock_->now() >= deadline_) return Poll::ready;
  if (!entry_) {
    entry_ = std::make_shared<internal::TimerEntry>(deadline_);
    entry_->set_waiter(&waiter);
    clock_->arm(entry_);
  } else {
    entry_->set_waiter(&waiter);
  }
  if (entry_->fired()) return Poll::ready;
  return Poll::pending;
}

void Sleep::unregister() noexcept {
  if (entry_) entry_->set_waiter(nullptr);
}

void Sleep::reset(Clock::TimePoint deadline) {
  disarm();
  deadline_ = deadline;
}

asio::awaitable<void> sleep_until(Clock& clock, Clock::TimePoint deadline) {
  Sleep s(clock, deadline);
  co_await internal::wait_ready(s);
}

asio::awaitable<void> sleep_for(Clock& clock, Clock::Duration d) {
  return sleep_until(clock, clock.now() + d);
}

asio::awaitable<void> sleep_until(Clock::TimePoint deadline) {
  return sleep_until(current_clock(), deadline);
}

asio::awaitable<void> sleep_for(Clock::Duration d) { return sleep_for(current_clock(), d); }

// --- Interval ---

Interval::Interval(Clock& clock, Clock::Duration period)
    : Interval(clock, period, clock.now()) {}

Interval::Interval(Clock& clock, Clock::Duration period, Clock::TimePoint start)
    : clock_(&clock), period_(period), sleep_(clock, start) {}

Poll Interval::poll(internal::Waiter& waiter) {
  Poll p = sleep_.poll(waiter);
  if (p != Poll::ready) return p;
  const auto due = sleep_.deadline();
  const auto now = clock_->now();
  last_ = due;
  // A late tick delays the ones after it instead of bursting to catch up.
  sleep_.reset(now > due ? now + period_ : due + period_);
  return Poll::ready;
}

asio::awaitable<Clock::TimePoint> Interval::tick() {
  co_await internal::wait_ready(*this);
  co_return last_;
}

}  // namespace quarn::rt
