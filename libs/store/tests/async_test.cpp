// Store calls from coroutine tasks run on the blocking pool: eight calls held
// up by another connection's write lock leave the runtime's two workers free,
// so a timer task keeps ticking.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"
#include "store/async.h"
#include "test_support.h"

namespace quarn::store {
namespace {

using namespace std::chrono_literals;
using testing::open_store;
using testing::side;
using testing::TempDir;

boost::asio::awaitable<void> tick(std::shared_ptr<std::atomic<int>> ticks) {
  for (;;) {
    co_await rt::sleep_for(1s);
    ticks->fetch_add(1);
  }
}

boost::asio::awaitable<bool> slow_call(std::shared_ptr<DocsStore> store, std::string doc,
                                       std::shared_ptr<std::atomic<int>> started) {
  auto job = [doc, started](DocsStore& s) {
    started->fetch_add(1);
    return s.schedule_sync_job(doc, "wake");
  };
  auto pending = call(store, std::move(job));
  auto r = co_await std::move(pending);
  co_return r.has_value();
}

template <class Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(StoreAsync, EightBlockedCallsLeaveTheWorkersFreeForTimers) {
  TempDir dir;
  auto store = open_store(dir.db());
  auto blocker = side(dir.db());
  testing::exec(blocker, "BEGIN IMMEDIATE");

  auto clock = std::make_shared<rt::ManualClock>();
  rt::Runtime runtime({.worker_threads = 2, .blocking_threads = 16, .clock = clock});
  auto ticks = std::make_shared<std::atomic<int>>(0);
  auto started = std::make_shared<std::atomic<int>>(0);
  auto ticker = rt::spawn(runtime.handle(), tick(ticks));
  std::vector<rt::JoinHandle<bool>> calls;
  for (int i = 0; i < 8; ++i)
    calls.push_back(rt::spawn(runtime.handle(), slow_call(store, "c" + std::to_string(i), started)));
  ASSERT_TRUE(eventually([&] { return started->load() == 8; }));

  for (int k = 1; k <= 3; ++k) {
    ASSERT_TRUE(clock->wait_armed(1));
    clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return ticks->load() == k; })) << "tick " << k;
  }
  // Every call is still waiting for the write lock.
  for (auto& c : calls) EXPECT_FALSE(c.is_finished());

  testing::exec(blocker, "COMMIT");
  for (auto& c : calls) {
    auto r = c.wait();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r);
  }
  EXPECT_EQ(store->pending_sync_jobs("wake", "", 64)->size(), 8u);
  ticker.abort();
  runtime.shutdown();
}

}  // namespace
}  // namespace quarn::store
