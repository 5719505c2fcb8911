// A runtime on a ManualClock for the tests of timers: the body runs as a
// task while the test moves the clock whenever a timer waits.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "adapters/codex/codex_harness.h"
#include "harness/child_env.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace quarn::codex::test {

class ClockTest : public ::testing::Test {
 protected:
  ClockTest() { (void)harness::EnvSource::from_process(); }  // the login shell is read on real time

  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 3, .blocking_threads = 2, .clock = clock}};
  std::shared_ptr<CodexHarness> codex = std::make_shared<CodexHarness>();
  const rt::Clock::TimePoint began = clock->now();

  // Seconds of the manual clock since the test began.
  double elapsed() const { return std::chrono::duration<double>(clock->now() - began).count(); }

  // Runs `body` to its end, moving the clock by `step` whenever a timer
  // waits and `gate()` allows it (at most 30 s of real time). The gate holds
  // the clock while a child process has yet to read what it was sent: the
  // clock must not outrun a process that runs on real time.
  template <typename T, typename Gate>
  T drive(boost::asio::awaitable<T> body, std::chrono::milliseconds step, Gate gate) {
    auto task = rt::spawn(runtime.handle(), std::move(body));
    std::atomic<bool> finished = false;
    std::optional<typename rt::JoinHandle<T>::Result> result;
    std::thread waiter([&] {
      result = task.wait();
      finished = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!finished && std::chrono::steady_clock::now() < until) {
      const bool go = gate();
      if (clock->wait_armed(1, std::chrono::milliseconds(3)) && go) clock->advance(step);
    }
    if (!finished) task.abort();
    waiter.join();
    if (!result || !*result) throw std::runtime_error("driven task failed");
    return std::move(**result);
  }
  template <typename T>
  T drive(boost::asio::awaitable<T> body, std::chrono::milliseconds step) {
    return drive(std::move(body), step, [] { return true; });
  }
};

}  // namespace quarn::codex::test
