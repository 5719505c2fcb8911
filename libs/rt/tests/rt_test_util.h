// Shared helpers of the runtime toolkit's tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace quarn::rt::testing {

// Polls `pred` until it holds or `limit` passes; waits for an event, never
// for a duration.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// A small runtime on a manual clock.
class RuntimeTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Runtime runtime{RuntimeOptions{.worker_threads = 3, .blocking_threads = 2, .clock = clock}};
  Handle handle() const { return runtime.handle(); }

  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    return block_on(runtime.handle(), std::move(body));
  }
};

}  // namespace quarn::rt::testing
