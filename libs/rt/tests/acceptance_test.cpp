// The toolkit's acceptance cases.
#include <atomic>
#include <chrono>
#include <vector>

#include "rt/channel.h"
#include "rt/mutex.h"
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
using testing::eventually;

class Acceptance : public testing::RuntimeTest {};

TEST_F(Acceptance, BoundedSendSuspendsWhenFullAndResumesWhenOneItemIsTaken) {
  auto [tx, rx] = bounded<int>(256);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(tx.try_send(i).has_value());
  auto full = tx.try_send(999);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind, TrySendError<int>::Kind::full);

  auto sender = spawn(handle(), [](Sender<int> tx) -> awaitable<bool> {
    co_return (co_await tx.send(256)).has_value();
  }(tx));
  // The send is parked waiting for room, not finished.
  ASSERT_TRUE(eventually([&] { return tx.waiting_senders() == 1; }));
  EXPECT_FALSE(sender.is_finished());

  ASSERT_EQ(rx.try_recv().value(), 0);
  auto sent = sender.wait();
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(*sent);
  EXPECT_EQ(rx.size(), 256u);
  int last = -1;
  while (auto v = rx.try_recv()) last = *v;
  EXPECT_EQ(last, 256);
}

TEST_F(Acceptance, NotifyRaisedBeforeTheWaitWakesTheWaiterAtOnce) {
  Notify notify;
  notify.notify_one();
  notify.notify_one();  // permits do not add up
  // The manual clock never moves: only an immediate wake-up can win.
  auto first = run(timeout(*clock, 1s, notify.notified()));
  EXPECT_TRUE(first.has_value());

  auto second = spawn(handle(), timeout(*clock, 1s, notify.notified()));
  ASSERT_TRUE(clock->wait_armed(1));
  clock->advance(1s);
  auto r = second.wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value()) << "a second permit was stored";
}

TEST_F(Acceptance, FifoMutexGrantsThreeWaitersInArrivalOrder) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);

  std::mutex order_mu;
  std::vector<int> order;
  std::vector<JoinHandle<void>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(spawn(handle(), [](AsyncMutex& m, std::mutex& omu, std::vector<int>& out,
                                         int id) -> awaitable<void> {
      auto guard = co_await m.lock();
      co_await yield_now();  // hold across a suspension
      std::lock_guard lock(omu);
      out.push_back(id);
    }(mutex, order_mu, order, i)));
    // The next waiter arrives only after this one queued.
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  held->unlock();
  for (auto& w : waiters) ASSERT_TRUE(w.wait().has_value());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST_F(Acceptance, SelectSkipsAClosedWatchWhoseCloseDoesNotCount) {
  auto [wtx, wrx] = watch(0);
  wtx.close();
  auto [tx, rx] = unbounded<std::string>();
  ASSERT_TRUE(tx.send("next").has_value());

  auto r = run([](WatchReceiver<int> wrx, Receiver<std::string> rx)
                   -> awaitable<std::pair<std::size_t, std::string>> {
    auto changed = wrx.changed_source(OnClosed::skip);
    auto item = rx.recv_source();
    std::size_t i = co_await select_biased(changed, item);
    co_return std::pair{i, i == 1 ? *item.take() : std::string()};
  }(wrx, std::move(rx)));
  EXPECT_EQ(r.first, 1u);
  EXPECT_EQ(r.second, "next");
}

TEST_F(Acceptance, AbortMidAwaitRunsDestructorsAndTheTaskNeverResumes) {
  struct Guard {
    std::atomic<bool>* dropped;
    ~Guard() { *dropped = true; }
  };
  std::atomic<bool> dropped = false;
  std::atomic<bool> resumed = false;
  Notify parked;
  auto [tx, rx] = unbounded<int>();

  auto task = spawn(handle(), [](Receiver<int> rx, Notify& parked, std::atomic<bool>& dropped,
                                 std::atomic<bool>& resumed) -> awaitable<void> {
    Guard guard{&dropped};
    parked.notify_one();
    co_await rx.recv();
    resumed = true;
  }(std::move(rx), parked, dropped, resumed));
  run(parked.notified());
  task.abort();
  auto r = task.wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_TRUE(dropped);
  // A value arriving after the abort finds nobody: the receiver went with the task.
  EXPECT_FALSE(tx.send(1).has_value());
  EXPECT_FALSE(resumed);
}

TEST_F(Acceptance, ThirtySecondTimeoutFinishesAtOnceWithTheManualClock) {
  auto start = std::chrono::steady_clock::now();
  auto [tx, rx] = unbounded<int>();
  auto task = spawn(handle(), [](Clock& clock, Receiver<int> rx) -> awaitable<bool> {
    auto r = co_await timeout(clock, 30s, rx.recv());
    co_return !r.has_value();
  }(*clock, std::move(rx)));
  ASSERT_TRUE(clock->wait_armed(1));
  clock->advance(29s);
  EXPECT_FALSE(task.is_finished());
  clock->advance(1s);
  auto r = task.wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r) << "the timeout did not elapse";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(tx.is_closed()) << "the timed-out receive was not dropped";
}

}  // namespace
}  // namespace quarn::rt
