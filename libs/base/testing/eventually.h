// Polling for tests that wait on another thread or process: true once
// `pred` holds, false when `limit` passed first. The limit only bounds a
// failing test; a passing one returns as soon as the condition holds.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quarn::testing {

inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(60),
                       std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace quarn::testing
