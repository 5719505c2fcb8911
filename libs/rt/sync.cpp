// Semaphore, AsyncMutex, RwLock and Notify.
#include <mutex>

#include "rt/internal/semaphore_core.h"
#include "rt/internal/wait.h"
#include "rt/mutex.h"
#include "rt/notify.h"
#include "rt/rwlock.h"
#include "rt/semaphore.h"

namespace quarn::rt {

namespace asio = boost::asio;

namespace {

// Waits for `n` permits; false when the core was closed.
asio::awaitable<bool> acquire_permits(internal::SemaphoreCore& core, std::size_t n) {
  internal::AcquireSource src(core, n);
  co_await internal::wait_ready(src);
  co_return !src.closed();
}

}  // namespace

// --- Semaphore -------------------------------------------------------------

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    release();
    core_ = std::move(o.core_);
    n_ = std::exchange(o.n_, 0);
  }
  return *this;
}

void SemaphorePermit::release() noexcept {
  if (core_ && n_ > 0) core_->release(n_);
  core_.reset();
  n_ = 0;
}

Semaphore::Semaphore(std::size_t permits)
    : core_(std::make_shared<internal::SemaphoreCore>(permits)) {}
Semaphore::~Semaphore() = default;

asio::awaitable<std::expected<SemaphorePermit, Closed>> Semaphore::acquire(std::size_t n) {
  auto core = core_;
  const bool acquired = co_await acquire_permits(*core, n);
  if (!acquired) co_return std::unexpected(Closed{});
  co_return SemaphorePermit(std::move(core), n);
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t n) {
  if (!core_->try_acquire(n)) return std::nullopt;
  return SemaphorePermit(core_, n);
}

void Semaphore::add_permits(std::size_t n) { core_->release(n); }
std::size_t Semaphore::available_permits() const { return core_->available(); }
std::size_t Semaphore::waiting() const { return core_->waiting(); }
void Semaphore::close() { core_->close(); }
bool Semaphore::is_closed() const { return core_->is_closed(); }

// --- AsyncMutex ------------------------------------------------------------

MutexGuard& MutexGuard::operator=(MutexGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    core_ = std::move(o.core_);
  }
  return *this;
}

void MutexGuard::unlock() noexcept {
  if (core_) core_->release(1);
  core_.reset();
}

AsyncMutex::AsyncMutex() : core_(std::make_shared<internal::SemaphoreCore>(1)) {}
AsyncMutex::~AsyncMutex() = default;

asio::awaitable<MutexGuard> AsyncMutex::lock() {
  auto core = core_;
  co_await acquire_permits(*core, 1);
  co_return MutexGuard(std::move(core));
}

std::optional<MutexGuard> AsyncMutex::try_lock() {
  if (!core_->try_acquire(1)) return std::nullopt;
  return MutexGuard(core_);
}

std::size_t AsyncMutex::waiting() const { return core_->waiting(); }

// --- RwLock ----------------------------------------------------------------

RwLock::RwLock() : core_(std::make_shared<internal::SemaphoreCore>(kMaxReaders)) {}
RwLock::~RwLock() = default;

asio::awaitable<RwLockGuard> RwLock::read() {
  auto core = core_;
  co_await acquire_permits(*core, 1);
  co_return RwLockGuard(SemaphorePermit(std::move(core), 1));
}

asio::awaitable<RwLockGuard> RwLock::write() {
  auto core = core_;
  co_await acquire_permits(*core, kMaxReaders);
  co_return RwLockGuard(SemaphorePermit(std::move(core), kMaxReaders));
}

std::optional<RwLockGuard> RwLock::try_read() {
  if (!core_->try_acquire(1)) return std::nullopt;
  return RwLockGuard(SemaphorePermit(core_, 1));
}

std::optional<RwLockGuard> RwLock::try_write() {
  if (!core_->try_acquire(kMaxReaders)) return std::nullopt;
  return RwLockGuard(SemaphorePermit(core_, kMaxReaders));
}

std::size_t RwLock::waiting() const { return core_->waiting(); }

// --- Notify ----------------------------------------------------------------

namespace internal {

class NotifyCore {
 public:
  void notify_one() {
    std::lock_guard lock(mu_);
    notify_one_locked();
  }

  void notify_waiters() {
    std::lock_guard lock(mu_);
    ++waiters_calls_;
    while (WaitNode* n = waiters_.pop_front()) {
      n->granted = true;
      n->forwardable = false;
      if (n->waiter) n->waiter->wake();
    }
  }

  std::uint64_t waiters_calls() {
    std::lock_guard lock(mu_);
    return waiters_calls_;
  }

  Poll poll(WaitNode& node, Waiter& waiter, std::uint64_t made_at) {
    std::lock_guard lock(mu_);
    if (node.granted) {
      node.granted = false;
      return Poll::ready;
    }
    if (waiters_calls_ != made_at) {
      // notify_waiters ran after the source was made: it counts as woken.
      waiters_.remove(node);
      return Poll::ready;
    }
    if (permit_) {
      permit_ = false;
      waiters_.remove(node);
      return Poll::ready;
    }
    park(waiters_, node, waiter);
    return Poll::pending;
  }

  void withdraw(WaitNode& node) noexcept {
    std::lock_guard lock(mu_);
    if (node.linked) {
      waiters_.remove(node);
    } else if (node.granted) {
      // Woken by notify_one but the waiter went elsewhere: pass it on.
      node.granted = false;
      if (node.forwardable) notify_one_locked();
    }
  }

 private:
  void notify_one_locked() noexcept {
    if (WaitNode* n = waiters_.pop_front()) {
      n->granted = true;
      n->forwardable = true;
      if (n->waiter) n->waiter->wake();
    } else {
      permit_ = true;
    }
  }

  std::mutex mu_;
  bool permit_ = false;
  std::uint64_t waiters_calls_ = 0;
  WaitList waiters_;
};

}  // namespace internal

Notify::Notify() : core_(std::make_shared<internal::NotifyCore>()) {}
Notify::~Notify() = default;
void Notify::notify_one() { core_->notify_one(); }
void Notify::notify_waiters() { core_->notify_waiters(); }

asio::awaitable<void> Notify::notified() {
  NotifiedSource src(*this);
  co_await internal::wait_ready(src);
}

NotifiedSource Notify::source() { return NotifiedSource(*this); }

NotifiedSource::NotifiedSource(Notify& notify)
    : core_(notify.core_),
      node_(std::make_unique<internal::WaitNode>()),
      made_at_(core_->waiters_calls()) {}
NotifiedSource::NotifiedSource(NotifiedSource&&) noexcept = default;
NotifiedSource::~NotifiedSource() { unregister(); }

Poll NotifiedSource::poll(internal::Waiter& waiter) { return core_->poll(*node_, waiter, made_at_); }

void NotifiedSource::unregister() noexcept {
  if (core_ && node_) core_->withdraw(*node_);
}

}  // namespace quarn::rt
