#include "preview/peer.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace quarn::preview {
namespace {

// A scripted peer: its close takes a turn of the runtime, may "fail" (the
// failure stays inside, as a real connection's does) and may add a peer to
// the set while it closes.
struct Script {
  std::mutex mu;
  std::vector<std::string> closed;
  std::atomic<int> closing{0};
  std::atomic<int> most_at_once{0};
};

class FakePeer final : public Peer {
 public:
  FakePeer(std::string name, Script& script, bool fails = false, std::function<boost::asio::awaitable<void>()> during = {})
      : name_(std::move(name)), script_(script), fails_(fails), during_(std::move(during)) {}
  boost::asio::awaitable<void> close() override {
    const int now = ++script_.closing;
    int seen = script_.most_at_once;
    while (now > seen && !script_.most_at_once.compare_exchange_weak(seen, now)) {}
    co_await rt::yield_now();
    if (during_) co_await during_();
    {
      std::lock_guard lock(script_.mu);
      script_.closed.push_back(fails_ ? name_ + ":failed" : name_);
    }
    --script_.closing;
  }

 private:
  std::string name_;
  Script& script_;
  bool fails_;
  std::function<boost::asio::awaitable<void>()> during_;
};

bool eventually(const std::function<bool()>& pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

class PeersTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 3, .blocking_threads = 1, .clock = clock}};
  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    return rt::block_on(runtime.handle(), std::move(body));
  }
  Peers peers;
  Script script;
};

boost::asio::awaitable<void> wait_stop(Peers& peers, std::atomic<bool>& woken) {
  co_await peers.stopped();
  woken = true;
}

TEST_F(PeersTest, CloseAllClosesEveryPeerInTurnAndWakesWaiters) {
  const auto t0 = clock->now();
  run(peers.insert("a", std::make_shared<FakePeer>("a", script)));
  run(peers.insert("b", std::make_shared<FakePeer>("b", script, true)));
  run(peers.insert("c", std::make_shared<FakePeer>("c", script)));
  EXPECT_TRUE(run(peers.begin_attempt("a", t0)));
  EXPECT_TRUE(run(peers.begin_attempt("b", t0)));

  std::atomic<bool> early{false};
  auto waiter = rt::spawn(runtime.handle(), wait_stop(peers, early));
  // The waiter must be parked before the notification fires.
  ASSERT_TRUE(eventually([&] { return !waiter.is_finished(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  run(peers.close_all());
  EXPECT_EQ(script.closed.size(), 3u);
  EXPECT_EQ(std::count(script.closed.begin(), script.closed.end(), "b:failed"), 1);
  EXPECT_EQ(script.most_at_once.load(), 1) << "peers are closed one after another";
  EXPECT_EQ(run(peers.peer_count()), 0u);
  EXPECT_EQ(run(peers.attempt_count()), 0u);
  EXPECT_TRUE(eventually([&] { return early.load(); }));

  std::atomic<bool> late{false};
  auto later = rt::spawn(runtime.handle(), wait_stop(peers, late));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(late.load()) << "a waiter that starts afterwards is not woken";
  later.abort();
  (void)later.wait();

  // An empty set still wakes its waiters.
  std::atomic<bool> again{false};
  auto third = rt::spawn(runtime.handle(), wait_stop(peers, again));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  run(peers.close_all());
  EXPECT_TRUE(eventually([&] { return again.load(); }));
}

TEST_F(PeersTest, PeersAddedWhileClosingStay) {
  run(peers.insert("old", std::make_shared<FakePeer>("old", script, false, [this]() -> boost::asio::awaitable<void> {
    co_await peers.insert("new", std::make_shared<FakePeer>("new", script));
  })));
  run(peers.close_all());
  EXPECT_EQ(script.closed, std::vector<std::string>{"old"});
  EXPECT_EQ(run(peers.peer_count()), 1u);
  EXPECT_TRUE(run(peers.get("new")));
}

TEST_F(PeersTest, AttemptsAreSpacedTenSeconds) {
  const auto t0 = clock->now();
  EXPECT_TRUE(run(peers.begin_attempt("k", t0)));
  EXPECT_FALSE(run(peers.begin_attempt("k", t0 + std::chrono::seconds(9))));
  EXPECT_FALSE(run(peers.begin_attempt("k", t0 - std::chrono::seconds(1)))) << "a recorded time in the future";
  EXPECT_TRUE(run(peers.begin_attempt("k", t0 + std::chrono::seconds(10))));
  EXPECT_TRUE(run(peers.begin_attempt("other", t0)));
}

}  // namespace
}  // namespace quarn::preview
