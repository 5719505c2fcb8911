// Timers on the manual clock and the real one.
#include "rt/channel.h"
#include "rt/task.h"
#include "rt/time.h"
#include "rt_test_util.h"

namespace quarn::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

class Time : public testing::RuntimeTest {};

TEST_F(Time, SleepWakesOnlyWhenTheClockReachesTheDeadline) {
  auto t0 = clock->now();
  auto sleeper = spawn(handle(), [](Clock& c) -> awaitable<Clock::TimePoint> {
    co_await sleep_for(c, 10s);
    co_return c.now();
  }(*clock));
  ASSERT_TRUE(clock->wait_armed(1));
  EXPECT_EQ(clock->next_deadline(), t0 + 10s);
  clock->advance(9s);
  EXPECT_FALSE(sleeper.is_finished());
  clock->advance(2s);
  EXPECT_EQ(sleeper.wait().value(), t0 + 11s);
  EXPECT_EQ(clock->armed(), 0u);
}

TEST_F(Time, TimeoutReturnsTheValueWhenTheBodyIsFirst) {
  auto [tx, rx] = unbounded<int>();
  ASSERT_TRUE(tx.send(3).has_value());
  auto r = run(timeout(*clock, 30s, rx.recv()));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(**r, 3);
  EXPECT_EQ(clock->armed(), 0u) << "the timer was withdrawn";
  EXPECT_EQ(Elapsed{}.message(), "deadline has elapsed");
}

TEST_F(Time, IntervalTicksAtOnceThenEveryPeriodAndALateTickDelaysTheNext) {
  auto t0 = clock->now();
  Interval tick(*clock, 5s);
  EXPECT_EQ(run(tick.tick()), t0);
  EXPECT_EQ(tick.next_due(), t0 + 5s);
  clock->advance(12s);  // the tick due at +5 s is seen at +12 s
  EXPECT_EQ(run(tick.tick()), t0 + 5s);
  EXPECT_EQ(tick.next_due(), t0 + 17s) << "no burst to catch up";
  clock->advance(5s);
  EXPECT_EQ(run(tick.tick()), t0 + 17s);
  EXPECT_EQ(tick.next_due(), t0 + 22s);
}

TEST(SteadyClock, RealTimersFire) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2, .blocking_threads = 1, .clock = {}});
  auto h = runtime.handle();
  auto before = h.clock().now();
  block_on(h, sleep_for(h.clock(), 2ms));
  EXPECT_GE(h.clock().now() - before, 2ms);
  auto r = block_on(h, [](Clock& c) -> awaitable<bool> {
    auto [tx, rx] = unbounded<int>();
    auto t = co_await timeout(c, 5ms, rx.recv());
    co_return !t.has_value();
  }(h.clock()));
  EXPECT_TRUE(r);
}

}  // namespace
}  // namespace quarn::rt
