// The task tracker: counting, closing and waiting for tracked tasks.
#include "rt/task_tracker.h"

#include <atomic>

#include "rt/cancel.h"
#include "rt/notify.h"
#include "rt/task.h"
#include "rt_test_util.h"

namespace quarn::rt {
namespace {

using boost::asio::awaitable;
using testing::eventually;

class Tracker : public testing::RuntimeTest {};

TEST_F(Tracker, WaitCompletesOnlyWhenClosedAndEveryTaskHasUnwound) {
  TaskTracker tracker;
  CancellationToken stop;
  std::atomic<int> unwound{0};
  struct Mark {
    std::atomic<int>* n;
    ~Mark() { ++*n; }
  };
  auto parked = [](CancellationToken stop, std::atomic<int>* unwound) -> awaitable<int> {
    Mark m{unwound};
    co_await stop.cancelled();
    co_return 1;
  };
  auto a = tracker.spawn(handle(), parked(stop, &unwound));
  auto b = tracker.spawn(handle(), parked(stop, &unwound));
  EXPECT_EQ(tracker.len(), 2u);

  std::atomic<bool> waited{false};
  auto waiter = spawn(handle(), [](TaskTracker& t, std::atomic<bool>& w) -> awaitable<void> {
    co_await t.wait();
    w = true;
  }(tracker, waited));
  // Not closed: an empty count alone does not end the wait, nor does closing
  // with tasks alive.
  tracker.close();
  EXPECT_TRUE(tracker.is_closed());
  EXPECT_FALSE(waited.load());

  stop.cancel();
  ASSERT_TRUE(waiter.wait().has_value());
  EXPECT_TRUE(waited.load());
  EXPECT_EQ(unwound.load(), 2);
  EXPECT_TRUE(tracker.is_empty());
  EXPECT_EQ(*a.wait(), 1);

  // Aborted tasks count until their frame is gone; closing refuses nothing.
  auto c = tracker.spawn(handle(), [](CancellationToken never) -> awaitable<void> {
    co_await never.cancelled();
  }(CancellationToken()));
  EXPECT_EQ(tracker.len(), 1u);
  c.abort();
  EXPECT_TRUE(eventually([&] { return tracker.is_empty(); }));
  run([](TaskTracker& t) -> awaitable<void> { co_await t.wait(); }(tracker));

  tracker.reopen();
  EXPECT_FALSE(tracker.is_closed());
  {
    auto token = tracker.token();
    EXPECT_EQ(tracker.len(), 1u);
  }
  EXPECT_EQ(tracker.len(), 0u);
}

}  // namespace
}  // namespace quarn::rt
