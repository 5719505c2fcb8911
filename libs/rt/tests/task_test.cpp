// Tasks, abort, task-local values, the blocking pool and runtime shutdown.
#include <atomic>
#include <thread>

#include "rt/cancel.h"
#include "rt/channel.h"
#include "rt/mutex.h"
#include "rt/notify.h"
#include "rt/rwlock.h"
#include "rt/select.h"
#include "rt/semaphore.h"
#include "rt/task.h"
#include "rt/task_local.h"
#include "rt/time.h"
#include "rt_test_util.h"

namespace quarn::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::eventually;

class Tasks : public testing::RuntimeTest {};

const TaskLocal<std::string> kWho;

TEST_F(Tasks, TaskLocalFollowsTheTaskAcrossThreadsAndIsNotInherited) {
  auto r = run([](Handle h) -> awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    seen.push_back(kWho.get().value_or("none"));
    co_await kWho.scope("agent", [](Handle h, std::vector<std::string>& seen) -> awaitable<void> {
      for (int i = 0; i < 3; ++i) {
        // The blocking pool runs on other threads; the task resumes wherever.
        auto on_pool = co_await spawn_blocking(h, [] { return kWho.get().value_or("none"); });
        seen.push_back(on_pool);
        co_await yield_now();
        seen.push_back(kWho.get().value_or("none"));
      }
      auto child = co_await spawn(h, []() -> awaitable<std::string> {
                                   co_return kWho.get().value_or("none");
                                 }()).join();
      seen.push_back(child.value());
      co_await kWho.scope("inner", [](std::vector<std::string>& seen) -> awaitable<void> {
        seen.push_back(*kWho.get());
        co_return;
      }(seen));
      seen.push_back(*kWho.get());
    }(h, seen));
    seen.push_back(kWho.get().value_or("none"));
    co_return seen;
  }(handle()));
  EXPECT_EQ(r, (std::vector<std::string>{"none", "none", "agent", "none", "agent", "none", "agent",
                                         "none", "inner", "agent", "none"}));
  EXPECT_FALSE(kWho.get().has_value()) << "outside any task";
}

TEST_F(Tasks, ConcurrentTasksSeeTheirOwnTaskLocal) {
  std::vector<JoinHandle<bool>> tasks;
  for (int i = 0; i < 8; ++i) {
    std::string mine = "task-" + std::to_string(i);
    tasks.push_back(spawn(handle(), kWho.scope(mine, [](std::string mine) -> awaitable<bool> {
      bool ok = true;
      for (int k = 0; k < 50; ++k) {
        co_await yield_now();
        ok = ok && kWho.get() == mine;
      }
      co_return ok;
    }(mine))));
  }
  for (auto& t : tasks) EXPECT_TRUE(t.wait().value());
}

TEST_F(Tasks, FailureAndValueComeBackThroughJoin) {
  auto ok = spawn(handle(), []() -> awaitable<int> { co_return 42; }());
  EXPECT_EQ(ok.wait().value(), 42);
  auto bad = spawn(handle(), []() -> awaitable<int> {
    co_await yield_now();
    throw std::runtime_error("boom");
  }());
  auto r = bad.wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, JoinError::Kind::failed);
  EXPECT_EQ(r.error().message(), "task failed: boom");
  EXPECT_THROW(run(spawn_blocking(handle(), []() -> int { throw std::runtime_error("pool"); })),
               std::runtime_error);
  EXPECT_EQ(run(spawn_blocking(handle(), [] { return std::string("done"); })), "done");
  // A job that owns what it captured (a heap-allocated string).
  const std::string owned(200, 'x');
  EXPECT_EQ(run(spawn_blocking(handle(), [owned] { return owned.size(); })), 200u);
}

TEST_F(Tasks, AbortedTaskReleasesItsParameterOnceAndLeavesTheLockQueue) {
  struct Param {
    std::shared_ptr<std::atomic<int>> drops;
    Param(std::shared_ptr<std::atomic<int>> d) : drops(std::move(d)) {}
    Param(Param&& o) noexcept : drops(std::move(o.drops)) {}
    ~Param() {
      if (drops) ++*drops;
    }
  };
  auto drops = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> ran = false;
  AsyncMutex gate;
  auto held = gate.try_lock();
  // The task parks on a held lock before doing anything.
  auto task = spawn(handle(), [](AsyncMutex& gate, Param p, std::atomic<bool>& ran) -> awaitable<void> {
    auto g = co_await gate.lock();
    ran = true;
    (void)p;
  }(gate, Param(drops), ran));
  task.abort();
  EXPECT_TRUE(task.wait().error().is_cancelled());
  EXPECT_FALSE(ran);
  EXPECT_EQ(*drops, 1) << "the parameter is released exactly once";
  EXPECT_EQ(gate.waiting(), 0u) << "the aborted task left the lock's queue";
}

TEST_F(Tasks, AbortedWaitForABlockingJobDetachesItAndRaisesItsFlag) {
  std::atomic<bool> started = false;
  std::atomic<bool> saw_flag = false;
  auto task = spawn(handle(), [](Handle h, std::atomic<bool>& started,
                                 std::atomic<bool>& saw_flag) -> awaitable<void> {
    co_await spawn_blocking(h, [&started, &saw_flag](const std::atomic<bool>& abandoned) {
      started = true;
      saw_flag = eventually([&] { return abandoned.load(); });
    });
  }(handle(), started, saw_flag));
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  task.abort();
  EXPECT_TRUE(task.wait().error().is_cancelled());
  EXPECT_TRUE(eventually([&] { return saw_flag.load(); }));
}

TEST_F(Tasks, AbortedLockHolderReleasesTheLockToTheNextWaiter) {
  AsyncMutex mutex;
  Notify holding;
  auto holder = spawn(handle(), [](AsyncMutex& m, Notify& holding) -> awaitable<void> {
    auto g = co_await m.lock();
    holding.notify_one();
    co_await CancellationToken().cancelled();  // forever
  }(mutex, holding));
  run(holding.notified());
  auto next = spawn(handle(), [](AsyncMutex& m) -> awaitable<void> { auto g = co_await m.lock(); }(mutex));
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
  holder.abort();
  EXPECT_TRUE(next.wait().has_value());
}

TEST_F(Tasks, SemaphoreAndRwLockServeInArrivalOrder) {
  Semaphore sem(2);
  auto big = spawn(handle(), [](Semaphore& s) -> awaitable<std::size_t> {
    auto p = co_await s.acquire(3);
    co_return p ? p->count() : 0;
  }(sem));
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
  EXPECT_FALSE(sem.try_acquire(1)) << "a small request may not pass the queued large one";
  sem.add_permits(1);
  EXPECT_EQ(big.wait().value(), 3u);
  EXPECT_EQ(sem.available_permits(), 3u);
  sem.close();
  EXPECT_FALSE(run(sem.acquire()).has_value());

  RwLock lock;
  auto reader = lock.try_read();
  ASSERT_TRUE(reader);
  auto writer = spawn(handle(), [](RwLock& l) -> awaitable<void> { auto w = co_await l.write(); }(lock));
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
  EXPECT_FALSE(lock.try_read()) << "a queued writer holds back later readers";
  reader->unlock();
  EXPECT_TRUE(writer.wait().has_value());
  EXPECT_TRUE(lock.try_read());
}

TEST_F(Tasks, CancellationReachesChildrenButNotParents) {
  CancellationToken root;
  auto child = root.child();
  auto grandchild = child.child();
  auto waiter = spawn(handle(), grandchild.cancelled());
  child.cancel();
  EXPECT_TRUE(waiter.wait().has_value());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  root.cancel();
  EXPECT_TRUE(root.child().is_cancelled()) << "a child of a cancelled token starts cancelled";
}

TEST(RuntimeShutdown, StopsLoopsAbortsStragglersAndRefusesNewTasks) {
  std::atomic<bool> loop_ended = false;
  std::atomic<bool> straggler_unwound = false;
  Runtime runtime(RuntimeOptions{.worker_threads = 2, .blocking_threads = 1, .clock = {}});
  auto h = runtime.handle();
  auto loop = spawn(h, [](Handle h, std::atomic<bool>& ended) -> awaitable<void> {
    Interval tick(h.clock(), 10ms);
    for (;;) {
      auto stop = h.stop_token().source();
      std::size_t which = co_await select_biased(stop, tick);
      if (which == 0) break;
    }
    ended = true;
  }(h, loop_ended));
  auto [tx, rx] = unbounded<int>();
  auto straggler = spawn(h, [](Receiver<int> rx, std::atomic<bool>& unwound) -> awaitable<void> {
    struct Guard {
      std::atomic<bool>& f;
      ~Guard() { f = true; }
    } g{unwound};
    co_await rx.recv();  // ignores the stop signal
  }(std::move(rx), straggler_unwound));
  EXPECT_EQ(runtime.live_tasks(), 2u);

  runtime.shutdown(50ms);
  EXPECT_TRUE(loop_ended);
  EXPECT_TRUE(straggler_unwound);
  EXPECT_TRUE(loop.wait().has_value());
  EXPECT_TRUE(straggler.wait().error().is_cancelled());
  EXPECT_EQ(runtime.live_tasks(), 0u);
  auto late = spawn(h, []() -> awaitable<void> { co_return; }());
  EXPECT_TRUE(late.wait().error().is_cancelled());
}

}  // namespace
}  // namespace quarn::rt
