// select_biased / select_random and the sources' own rules.
#include <set>

#include "rt/cancel.h"
#include "rt/channel.h"
#include "rt/internal/wait.h"
#include "rt/notify.h"
#include "rt/select.h"
#include "rt/task.h"
#include "rt/time.h"
#include "rt/watch.h"
#include "rt_test_util.h"

namespace quarn::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

class Select : public testing::RuntimeTest {};

TEST_F(Select, LowestReadySourceWinsAndTheOthersKeepTheirItems) {
  auto [atx, arx] = unbounded<int>();
  auto [btx, brx] = unbounded<int>();
  ASSERT_TRUE(atx.send(1).has_value());
  ASSERT_TRUE(btx.send(2).has_value());
  auto r = run([](Clock& clock, Receiver<int>& a, Receiver<int>& b) -> awaitable<std::size_t> {
    Sleep due(clock, clock.now());  // a timer due now is ready at its first look
    auto ra = a.recv_source();
    auto rb = b.recv_source();
    std::size_t first = co_await select_biased(ra, rb, due);
    EXPECT_EQ(ra.take(), 1);
    co_return first;
  }(*clock, arx, brx));
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(brx.try_recv().value(), 2) << "the losing receive took nothing";
}

TEST_F(Select, DisableBitsSkipSourcesAndAllDisabledAnswersAtOnce) {
  auto [tx, rx] = unbounded<int>();
  ASSERT_TRUE(tx.send(5).has_value());
  auto r = run([](Clock& clock, Receiver<int>& rx) -> awaitable<std::vector<std::size_t>> {
    std::vector<std::size_t> out;
    Sleep due(clock, clock.now());
    auto item = rx.recv_source();
    std::array<Source*, 2> sources{&due, &item};
    std::uint64_t disabled = 0b01;  // the ready timer is disabled
    out.push_back(co_await select_biased(sources, disabled));
    out.push_back(disabled);
    out.push_back(co_await select_biased(sources, disabled));
    co_return out;
  }(*clock, rx));
  EXPECT_EQ(r, (std::vector<std::size_t>{1, 0b11, 2}));
}

TEST_F(Select, ClosedChannelThatDoesNotCountIsSkippedButOneThatCountsWins) {
  auto [tx, rx] = unbounded<int>();
  { auto gone = std::move(tx); }
  auto [wtx, wrx] = watch(0);
  wtx.send(1);
  auto r = run([](Receiver<int>& rx, WatchReceiver<int>& w) -> awaitable<std::pair<std::size_t, std::size_t>> {
    auto skipped = rx.recv_source(OnClosed::skip);
    auto changed = w.changed_source(OnClosed::skip);
    std::size_t a = co_await select_biased(skipped, changed);
    auto counted = rx.recv_source(OnClosed::counts);
    std::size_t b = co_await select_biased(counted);
    EXPECT_FALSE(counted.take().has_value());
    co_return std::pair{a, b};
  }(rx, wrx));
  EXPECT_EQ(r.first, 1u);
  EXPECT_EQ(r.second, 0u);
}

TEST_F(Select, ClosedWatchThatCountsCompletesAsClosed) {
  auto [wtx, wrx] = watch(0);
  auto waiter = spawn(handle(), [](WatchReceiver<int> w) -> awaitable<std::pair<std::size_t, bool>> {
    auto changed = w.changed_source(OnClosed::counts);
    std::size_t i = co_await select_biased(changed);
    co_return std::pair{i, changed.changed()};
  }(wrx));
  wtx.close();
  auto r = waiter.wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, 0u);
  EXPECT_FALSE(r->second);
}

TEST_F(Select, WaitsUntilASourceBecomesReady) {
  CancellationToken stop;
  auto [tx, rx] = unbounded<int>();
  auto waiter = spawn(handle(), [](CancellationToken stop, Receiver<int> rx) -> awaitable<std::size_t> {
    auto stopped = stop.source();
    auto item = rx.recv_source();
    co_return co_await select_biased(stopped, item);
  }(stop, std::move(rx)));
  ASSERT_TRUE(tx.send(1).has_value());
  EXPECT_EQ(waiter.wait().value(), 1u);
}

TEST_F(Select, RandomStartGivesEveryReadySourceATurn) {
  std::set<std::size_t> winners = run([]() -> awaitable<std::set<std::size_t>> {
    CancellationToken a, b;
    a.cancel();
    b.cancel();
    std::set<std::size_t> seen;
    for (int i = 0; i < 200 && seen.size() < 2; ++i) {
      auto sa = a.source();
      auto sb = b.source();
      seen.insert(co_await select_random(sa, sb));
    }
    co_return seen;
  }());
  EXPECT_EQ(winners, (std::set<std::size_t>{0, 1}));
}

TEST(SelectSources, UnusedNotifyHandOffIsPassedOn) {
  Notify notify;
  internal::Waiter w1, w2;
  auto first = notify.source();
  auto second = notify.source();
  EXPECT_EQ(first.poll(w1), Poll::pending);
  EXPECT_EQ(second.poll(w2), Poll::pending);
  notify.notify_one();  // handed to `first`
  first.unregister();   // ...which went elsewhere: `second` gets it
  EXPECT_EQ(second.poll(w2), Poll::ready);
  auto third = notify.source();
  EXPECT_EQ(third.poll(w1), Poll::pending) << "the permit was used once";
  third.unregister();
}

TEST(SelectSources, NotifyWaitersWakesOnlyCurrentWaitersAndStoresNothing) {
  Notify notify;
  internal::Waiter w;
  auto waiting = notify.source();
  EXPECT_EQ(waiting.poll(w), Poll::pending);
  notify.notify_waiters();
  EXPECT_EQ(waiting.poll(w), Poll::ready);
  auto later = notify.source();
  EXPECT_EQ(later.poll(w), Poll::pending);
  later.unregister();

  auto made_before = notify.source();  // made, not yet looked at
  notify.notify_waiters();
  EXPECT_EQ(made_before.poll(w), Poll::ready);
}

}  // namespace
}  // namespace quarn::rt
