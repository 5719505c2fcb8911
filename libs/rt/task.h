// Tasks: spawning coroutines on the runtime, joining and aborting them,
// and running blocking work on the blocking pool.
//
//   auto task = rt::spawn(handle, fetch(url));        // JoinHandle<std::string>
//   auto r = co_await task.join();                    // std::expected<std::string, JoinError>
//   task.abort();                                      // or through task.abort_handle()
//
//   std::string text = co_await rt::spawn_blocking([&] { return read_file(p); });
//
// Every task runs on its own strand of the runtime's io_context: it may move
// between threads at each suspension but never runs on two at once.
//
// Abort takes effect at the task's next suspension point: the await it is
// parked in (or the next one it reaches) throws
// boost::system::system_error(operation_aborted), the coroutine unwinds and its
// destructors run; every later co_await in that task throws again, so the
// task cannot resume its work. Code must not swallow that error.
//
// Dropping a JoinHandle detaches the task (it keeps running).
#pragma once

#include <atomic>
#include <concepts>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "rt/runtime.h"
#include "rt/source.h"

namespace quarn::rt {

// Why a joined task gave no value.
struct JoinError {
  enum class Kind { cancelled, failed };
  Kind kind = Kind::failed;
  std::string what;              // the exception's text for `failed`
  std::exception_ptr exception;  // the exception itself for `failed`

  bool is_cancelled() const noexcept { return kind == Kind::cancelled; }
  std::string message() const {
    return kind == Kind::cancelled ? std::string("task was cancelled") : "task failed: " + what;
  }
};

namespace internal {

class TaskRecord;

template <typename T>
struct ResultSlot {
  std::optional<T> value;
};
template <>
struct ResultSlot<void> {};

std::shared_ptr<TaskRecord> spawn_task(const Handle& rt, boost::asio::awaitable<void> body);
void abort_task(const std::shared_ptr<TaskRecord>& task) noexcept;
bool task_finished(const TaskRecord& task) noexcept;
// Waits for the task to end; its error when it did not complete.
boost::asio::awaitable<std::optional<JoinError>> join_task(std::shared_ptr<TaskRecord> task);
std::optional<JoinError> join_task_blocking(const std::shared_ptr<TaskRecord>& task);
std::unique_ptr<Source> task_done_source(std::shared_ptr<TaskRecord> task);

template <typename T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> body,
                                          std::shared_ptr<ResultSlot<T>> slot) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
  } else {
    slot->value.emplace(co_await std::move(body));
  }
}

// Completion state of one blocking job.
struct BlockingBase {
  virtual ~BlockingBase() = default;
  std::exception_ptr error;
  // Set when the awaiting task gave up (aborted) before the job finished.
  std::atomic<bool> abandoned{false};
};
template <typename R>
struct BlockingState : BlockingBase {
  std::optional<R> value;
};
template <>
struct BlockingState<void> : BlockingBase {};

// Runs `job` on the blocking pool and waits for it; if the waiting task is
// aborted the job runs on, detached, and its result is dropped.
boost::asio::awaitable<void> run_blocking(const Handle& rt, std::shared_ptr<BlockingBase> state,
                                          std::move_only_function<void()> job);

}  // namespace internal

// Abort side of a task; copyable, thread-safe.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<internal::TaskRecord> task) : task_(std::move(task)) {}
  // Asks the task to stop at its next suspension point. No effect once it finished.
  void abort() const noexcept {
    if (task_) internal::abort_task(task_);
  }
  bool is_finished() const noexcept { return !task_ || internal::task_finished(*task_); }

 private:
  std::shared_ptr<internal::TaskRecord> task_;
};

// Aborts a task when destroyed: ties a helper task's life to its owner's.
// Move-only.
class AbortOnDrop {
 public:
  explicit AbortOnDrop(AbortHandle task) : task_(std::move(task)) {}
  AbortOnDrop(AbortOnDrop&&) noexcept = default;
  AbortOnDrop& operator=(AbortOnDrop&& o) noexcept {
    if (this != &o) {
      task_.abort();
      task_ = std::move(o.task_);
      o.task_ = AbortHandle();
    }
    return *this;
  }
  ~AbortOnDrop() { task_.abort(); }

 private:
  AbortHandle task_;
};

// Owning handle of a spawned task. Move-only, one owner; join() once.
template <typename T>
class JoinHandle {
 public:
  using Result = std::expected<T, JoinError>;

  JoinHandle() = default;
  JoinHandle(std::shared_ptr<internal::TaskRecord> task,
             std::shared_ptr<internal::ResultSlot<T>> slot)
      : task_(std::move(task)), slot_(std::move(slot)) {}

  // Waits for the task; its value, or why there is none.
  boost::asio::awaitable<Result> join() {
    auto err = co_await internal::join_task(task_);
    co_return take(std::move(err));
  }
  // Blocking join for threads outside the runtime (main, tests).
  Result wait() { return take(internal::join_task_blocking(task_)); }

  void abort() const noexcept { AbortHandle(task_).abort(); }
  AbortHandle abort_handle() const { return AbortHandle(task_); }
  bool is_finished() const noexcept { return !task_ || internal::task_finished(*task_); }
  explicit operator bool() const noexcept { return task_ != nullptr; }
  // Select source: ready once the task ended (then call join(), which returns at once).
  std::unique_ptr<Source> done_source() const { return internal::task_done_source(task_); }

 private:
  Result take(std::optional<JoinError> err) {
    if (err) return std::unexpected(std::move(*err));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      if (!slot_->value) return std::unexpected(JoinError{JoinError::Kind::failed, "result already taken", {}});
      auto v = std::move(*slot_->value);
      slot_->value.reset();
      return v;
    }
  }

  std::shared_ptr<internal::TaskRecord> task_;
  std::shared_ptr<internal::ResultSlot<T>> slot_;
};

// Starts `body` as a new task on `rt`. The task does not inherit the
// spawner's task-local values.
template <typename T>
JoinHandle<T> spawn(const Handle& rt, boost::asio::awaitable<T> body) {
  auto slot = std::make_shared<internal::ResultSlot<T>>();
  auto task = internal::spawn_task(rt, internal::store_result(std::move(body), slot));
  return JoinHandle<T>(std::move(task), std::move(slot));
}

// Starts `body` on the runtime the caller runs on.
template <typename T>
JoinHandle<T> spawn(boost::asio::awaitable<T> body) {
  return spawn(Handle::current(), std::move(body));
}

namespace internal {
template <typename F>
struct BlockingResult {
  using type = std::invoke_result_t<F&>;
};
template <typename F>
  requires std::invocable<F&, const std::atomic<bool>&>
struct BlockingResult<F> {
  using type = std::invoke_result_t<F&, const std::atomic<bool>&>;
};
}  // namespace internal

// Runs `f` on the blocking pool of `rt` and returns its result (rethrowing
// its exception). When the waiting task is aborted the job is detached: it
// runs on and its result is dropped. A job that takes a
// `const std::atomic<bool>&` gets a flag that is set at that moment, so it
// can give up at its next check.
template <typename F>
boost::asio::awaitable<typename internal::BlockingResult<F>::type> spawn_blocking(const Handle& rt, F f) {
  using R = typename internal::BlockingResult<F>::type;
  auto state = std::make_shared<internal::BlockingState<R>>();
  // The job is built before the co_await: g++ 12 destroys a lambda temporary
  // of a co_await operand twice when it holds non-trivial captures.
  std::move_only_function<void()> job = [f = std::move(f), st = state.get()]() mutable {
        try {
          if constexpr (std::invocable<F&, const std::atomic<bool>&>) {
            if constexpr (std::is_void_v<R>) {
              f(std::as_const(st->abandoned));
            } else {
              st->value.emplace(f(std::as_const(st->abandoned)));
            }
          } else if constexpr (std::is_void_v<R>) {
            f();
          } else {
            st->value.emplace(f());
          }
        } catch (...) {
          st->error = std::current_exception();
        }
      };
  co_await internal::run_blocking(rt, state, std::move(job));
  if (state->error) std::rethrow_exception(state->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*state->value);
}

template <typename F>
boost::asio::awaitable<typename internal::BlockingResult<F>::type> spawn_blocking(F f) {
  // The handle must live in this frame: the inner coroutine keeps a reference to it.
  const Handle handle = Handle::current();
  co_return co_await spawn_blocking(handle, std::move(f));
}

// Lets other tasks run before continuing.
boost::asio::awaitable<void> yield_now();

// Runs `body` as a task and blocks the calling thread until it ends (for
// main and tests; never call it on a runtime thread, which it would block); rethrows its failure, throws std::runtime_error on abort.
template <typename T>
T block_on(const Handle& rt, boost::asio::awaitable<T> body) {
  auto r = spawn(rt, std::move(body)).wait();
  if (!r) {
    if (r.error().exception) std::rethrow_exception(r.error().exception);
    throw std::runtime_error(r.error().message());
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace quarn::rt
