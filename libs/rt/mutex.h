// AsyncMutex: a mutual-exclusion lock for tasks that may be held across
// co_await. Waiters are granted the lock strictly in arrival order; a task
// aborted while it waits leaves the queue.
//
//   auto guard = co_await mutex.lock();   // released when guard goes out of scope
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace quarn::rt {

namespace internal {
class SemaphoreCore;
}

// Holds an AsyncMutex; unlocks when destroyed. Move-only, one owner.
class MutexGuard {
 public:
  MutexGuard() = default;
  explicit MutexGuard(std::shared_ptr<internal::SemaphoreCore> core) : core_(std::move(core)) {}
  MutexGuard(MutexGuard&&) noexcept = default;
  MutexGuard& operator=(MutexGuard&& o) noexcept;
  ~MutexGuard() { unlock(); }
  bool owns_lock() const noexcept { return core_ != nullptr; }
  // Unlocks early.
  void unlock() noexcept;

 private:
  std::shared_ptr<internal::SemaphoreCore> core_;
};

// Thread-safe; shared by reference among tasks (it must outlive their waits).
class AsyncMutex {
 public:
  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock, first come first served.
  boost::asio::awaitable<MutexGuard> lock();
  std::optional<MutexGuard> try_lock();
  // Tasks waiting for the lock (a diagnostic; may change at once).
  std::size_t waiting() const;

 private:
  std::shared_ptr<internal::SemaphoreCore> core_;
};

}  // namespace quarn::rt
