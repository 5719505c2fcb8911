// Many tasks on few threads: no lost items, wake-ups or permits.
#include <atomic>
#include <numeric>

#include "rt/channel.h"
#include "rt/mutex.h"
#include "rt/notify.h"
#include "rt/select.h"
#include "rt/task.h"
#include "rt/watch.h"
#include "rt_test_util.h"

namespace quarn::rt {
namespace {

using boost::asio::awaitable;

class Stress : public testing::RuntimeTest {};

TEST_F(Stress, ProducersAndAbortedSendersThroughASmallBoundedChannel) {
  constexpr int kProducers = 8;
  constexpr int kItems = 500;
  auto [tx, rx] = bounded<int>(4);
  std::vector<JoinHandle<void>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(spawn(handle(), [](Sender<int> tx) -> awaitable<void> {
      for (int i = 1; i <= kItems; ++i) {
        auto r = co_await tx.send(i);
        if (!r) co_return;
      }
    }(tx)));
  }
  // Senders that will be aborted while they wait for room.
  std::vector<JoinHandle<void>> doomed;
  for (int d = 0; d < 4; ++d) {
    doomed.push_back(spawn(handle(), [](Sender<int> tx) -> awaitable<void> {
      for (;;) co_await tx.send(-1000000);
    }(tx)));
  }
  { auto gone = std::move(tx); }

  auto consumer = spawn(handle(), [](Receiver<int> rx, std::vector<JoinHandle<void>>& doomed)
                                      -> awaitable<std::pair<long, long>> {
    long sum = 0, count = 0;
    for (;;) {
      std::optional<int> v = co_await rx.recv();
      if (!v) break;
      if (*v > 0) {
        sum += *v;
        ++count;
      }
      if (count == 1000) {
        for (auto& d : doomed) d.abort();
      }
    }
    co_return std::pair{sum, count};
  }(std::move(rx), doomed));
  for (auto& p : producers) ASSERT_TRUE(p.wait().has_value());
  for (auto& d : doomed) EXPECT_TRUE(d.wait().error().is_cancelled());
  auto r = consumer.wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->second, long{kProducers} * kItems);
  EXPECT_EQ(r->first, long{kProducers} * kItems * (kItems + 1) / 2);
}

TEST_F(Stress, MutexCountsEveryIncrementUnderContention) {
  AsyncMutex mutex;
  long counter = 0;
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < 16; ++t) {
    tasks.push_back(spawn(handle(), [](AsyncMutex& m, long& counter) -> awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        auto g = co_await m.lock();
        long v = counter;
        co_await yield_now();
        counter = v + 1;
      }
    }(mutex, counter)));
  }
  for (auto& t : tasks) ASSERT_TRUE(t.wait().has_value());
  EXPECT_EQ(counter, 16 * 200);
}

TEST_F(Stress, WatchReceiversAlwaysEndOnTheLastValue) {
  auto [tx, rx] = watch(0);
  std::vector<JoinHandle<int>> readers;
  for (int r = 0; r < 8; ++r) {
    readers.push_back(spawn(handle(), [](WatchReceiver<int> rx) -> awaitable<int> {
      int last = rx.get();
      for (;;) {
        const bool changed = co_await rx.changed();
        if (!changed) break;
        last = rx.get();
      }
      co_return last;
    }(rx)));
  }
  for (int i = 1; i <= 2000; ++i) tx.send(i);
  tx.close();
  for (auto& r : readers) EXPECT_EQ(r.wait().value(), 2000);
}

TEST_F(Stress, NotifyOneWakesExactlyAsManyWaitsAsRaised) {
  Notify notify;
  std::atomic<int> woken = 0;
  std::vector<JoinHandle<void>> waiters;
  for (int w = 0; w < 8; ++w) {
    waiters.push_back(spawn(handle(), [](Notify& n, std::atomic<int>& woken) -> awaitable<void> {
      for (int i = 0; i < 100; ++i) {
        co_await n.notified();
        ++woken;
      }
    }(notify, woken)));
  }
  // Each raise is taken by exactly one wait (stored as a permit when nobody waits).
  for (int i = 0; i < 800; ++i) {
    const int before = woken.load();
    notify.notify_one();
    ASSERT_TRUE(testing::eventually([&] { return woken.load() == before + 1; }));
  }
  for (auto& w : waiters) ASSERT_TRUE(w.wait().has_value());
  EXPECT_EQ(woken.load(), 800);
}

}  // namespace
}  // namespace quarn::rt
