// Semaphore: a fair counting semaphore for tasks. Acquisitions are granted in
// arrival order; a task aborted while it waits leaves the queue and later
// waiters move up.
//
//   rt::Semaphore sem(4);
//   auto permit = co_await sem.acquire();   // std::expected<SemaphorePermit, Closed>
//   if (!permit) co_return;                 // closed
//   ... permit returns to the pool when it goes out of scope ...
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "rt/errors.h"

namespace quarn::rt {

namespace internal {
class SemaphoreCore;
}

// Permits held from a Semaphore; given back when destroyed. Move-only, one owner.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(std::shared_ptr<internal::SemaphoreCore> core, std::size_t n)
      : core_(std::move(core)), n_(n) {}
  SemaphorePermit(SemaphorePermit&& o) noexcept
      : core_(std::move(o.core_)), n_(std::exchange(o.n_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
  ~SemaphorePermit() { release(); }

  std::size_t count() const noexcept { return n_; }
  // Keeps the permits taken from the pool for good.
  void forget() noexcept {
    core_.reset();
    n_ = 0;
  }
  // Gives the permits back now.
  void release() noexcept;

 private:
  std::shared_ptr<internal::SemaphoreCore> core_;
  std::size_t n_ = 0;
};

// Thread-safe; shared by reference among tasks (it must outlive their waits).
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits for `n` permits in arrival order; fails once the semaphore is closed.
  boost::asio::awaitable<std::expected<SemaphorePermit, Closed>> acquire(std::size_t n = 1);
  // Takes `n` permits when they are free and nobody waits ahead.
  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1);
  void add_permits(std::size_t n);
  std::size_t available_permits() const;
  // Tasks waiting to acquire (a diagnostic; may change at once).
  std::size_t waiting() const;
  // Fails all waiting and later acquisitions; permits already held stay valid.
  void close();
  bool is_closed() const;

 private:
  std::shared_ptr<internal::SemaphoreCore> core_;
};

}  // namespace quarn::rt
