#include "doc/internal/change_scope.h"

namespace quarn::doc::internal {

void ChangeScope::enter() {
  const auto me = std::this_thread::get_id();
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return !owner_ || *owner_ == me; });
  owner_ = me;
  ++depth_;
}

void ChangeScope::leave() {
  std::unique_lock lock(mutex_);
  if (depth_ == 0) return;
  if (--depth_ == 0) {
    owner_.reset();
    lock.unlock();
    cv_.notify_one();
  }
}

bool ChangeScope::held_by_this_thread() {
  std::lock_guard lock(mutex_);
  return owner_ && *owner_ == std::this_thread::get_id();
}

}  // namespace quarn::doc::internal
