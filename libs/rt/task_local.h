// TaskLocal<T>: a value that belongs to a task, not to a thread. It follows
// the task's coroutine across thread hops (every resumption of the task sees
// it) and is not inherited by tasks the task spawns. The RPC caller identity
// is kept this way: a guard runs the inner handler inside scope(), and code
// however deep on that call's path reads it with get().
//
//   inline const rt::TaskLocal<Caller> kCaller;
//   co_await kCaller.scope(Caller::agent(chat), inner.handle(method, params));
//   ... deep inside: Caller who = kCaller.get().value_or(Caller::app());
//
// A TaskLocal object is a key: define it once (static or inline) and keep it
// alive as long as any task may use it. Reading and scoping happen only from
// inside a task spawned with rt::spawn; outside any task get() is empty.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace quarn::rt {

namespace internal {

class TaskRecord;

// The value stored under `key` in the current task, or null.
const std::shared_ptr<void>* find_task_local(const void* key) noexcept;

// Sets `key` in the current task for its lifetime and puts back the previous
// value when destroyed. Without a current task it does nothing.
class TaskLocalScope {
 public:
  TaskLocalScope(const void* key, std::shared_ptr<void> value);
  ~TaskLocalScope();
  TaskLocalScope(const TaskLocalScope&) = delete;
  TaskLocalScope& operator=(const TaskLocalScope&) = delete;
  bool active() const noexcept { return task_ != nullptr; }

 private:
  std::shared_ptr<TaskRecord> task_;
  const void* key_;
  std::shared_ptr<void> previous_;
};

}  // namespace internal

// Key of a task-local value of type T. Thread-safe to share; values are per task.
template <typename T>
class TaskLocal {
 public:
  TaskLocal() = default;
  TaskLocal(const TaskLocal&) = delete;
  TaskLocal& operator=(const TaskLocal&) = delete;

  // A copy of the value in the current task, if set.
  std::optional<T> get() const {
    if (const T* v = try_get()) return *v;
    return std::nullopt;
  }
  // The value in the current task, or null. Valid until the scope that set it ends.
  const T* try_get() const noexcept {
    const std::shared_ptr<void>* v = internal::find_task_local(this);
    return (v && *v) ? static_cast<const T*>(v->get()) : nullptr;
  }

  // Runs `body` within the current task with the value set, restoring the
  // previous value after, however `body` ends.
  template <typename R>
  boost::asio::awaitable<R> scope(T value, boost::asio::awaitable<R> body) const {
    internal::TaskLocalScope s(this, std::make_shared<T>(std::move(value)));
    co_return co_await std::move(body);
  }

 private:
};

}  // namespace quarn::rt
