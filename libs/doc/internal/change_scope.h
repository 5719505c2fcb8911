// The change scope of one session document: a mutex that the owning thread
// may enter again while it holds it (commits, imports, snapshot exports and
// the capture step of cached reads run inside it; change callbacks that read
// the document on the committing thread re-enter without waiting).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>

namespace quarn::doc::internal {

class ChangeScope {
 public:
  // Enters the scope; waits while another thread is inside it.
  void enter();
  // Leaves one level; the last level wakes one waiter.
  void leave();
  // True while the calling thread is inside the scope.
  bool held_by_this_thread();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<std::thread::id> owner_;
  std::size_t depth_ = 0;
};

}  // namespace quarn::doc::internal
