// RwLock: a fair reader-writer lock for tasks. Many readers or one writer;
// requests are served in arrival order, so a waiting writer holds back
// readers that come after it (no writer starvation).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "rt/semaphore.h"

namespace quarn::rt {

// Shared or exclusive hold of an RwLock; released when destroyed. Move-only.
class RwLockGuard {
 public:
  RwLockGuard() = default;
  explicit RwLockGuard(SemaphorePermit permit) : permit_(std::move(permit)) {}
  bool owns_lock() const noexcept { return permit_.count() != 0; }
  void unlock() noexcept { permit_.release(); }

 private:
  SemaphorePermit permit_;
};

// Thread-safe; shared by reference among tasks (it must outlive their waits).
class RwLock {
 public:
  // Upper bound of simultaneous readers.
  static constexpr std::size_t kMaxReaders = std::size_t{1} << 29;

  RwLock();
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  boost::asio::awaitable<RwLockGuard> read();
  boost::asio::awaitable<RwLockGuard> write();
  std::optional<RwLockGuard> try_read();
  std::optional<RwLockGuard> try_write();
  // Tasks waiting for the lock (a diagnostic; may change at once).
  std::size_t waiting() const;

 private:
  std::shared_ptr<internal::SemaphoreCore> core_;
};

}  // namespace quarn::rt
