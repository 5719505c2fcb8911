#include "rt/internal/semaphore_core.h"

namespace quarn::rt::internal {

SemaphoreCore::Acquire SemaphoreCore::poll_acquire(WaitNode& node, Waiter& waiter,
                                                   std::size_t n) {
  std::lock_guard lock(mu_);
  if (node.granted) {
    node.granted = false;
    return Acquire::acquired;
  }
  if (closed_) {
    waiters_.remove(node);
    return Acquire::closed;
  }
  if (!node.linked && waiters_.empty() && permits_ >= n) {
    permits_ -= n;
    return Acquire::acquired;
  }
  node.want = n;
  park(waiters_, node, waiter);
  return Acquire::pending;
}

bool SemaphoreCore::try_acquire(std::size_t n) {
  std::lock_guard lock(mu_);
  if (closed_ || !waiters_.empty() || permits_ < n) return false;
  permits_ -= n;
  return true;
}

void SemaphoreCore::release(std::size_t n) {
  std::lock_guard lock(mu_);
  permits_ += n;
  grant_locked();
}

void SemaphoreCore::withdraw(WaitNode& node) noexcept {
  std::lock_guard lock(mu_);
  if (node.linked) {
    waiters_.remove(node);
    grant_locked();  // a large request leaving the head may let others through
  } else if (node.granted) {
    node.granted = false;
    permits_ += node.want;
    grant_locked();
  }
}

void SemaphoreCore::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  waiters_.wake_all();
}

bool SemaphoreCore::is_closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t SemaphoreCore::available() const {
  std::lock_guard lock(mu_);
  return permits_;
}

std::size_t SemaphoreCore::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

void SemaphoreCore::grant_locked() noexcept {
  while (WaitNode* head = waiters_.front()) {
    if (permits_ < head->want) break;
    permits_ -= head->want;
    waiters_.pop_front();
    head->granted = true;
    if (head->waiter) head->waiter->wake();
  }
}

Poll AcquireSource::poll(Waiter& waiter) {
  switch (core_.poll_acquire(node_, waiter, n_)) {
    case SemaphoreCore::Acquire::acquired:
      return Poll::ready;
    case SemaphoreCore::Acquire::closed:
      closed_ = true;
      return Poll::ready;
    case SemaphoreCore::Acquire::pending:
      break;
  }
  return Poll::pending;
}

}  // namespace quarn::rt::internal
