// Runtime: the engine's executor. It owns a multi-threaded io_context that
// runs every task, a blocking pool for file/git/SQLite work (spawn_blocking),
// the clock behind all timers, and the stop signal of the whole engine.
//
// Shutdown is clean: shutdown() fires the stop token (every long-lived loop
// watches it and ends), waits a grace period for tasks to finish, aborts the
// rest (their destructors run), then stops the threads. Nothing keeps running
// afterwards.
//
//   rt::Runtime runtime;                              // threads start here
//   auto h = rt::spawn(runtime.handle(), serve(...)); // rt/task.h
//   ...
//   runtime.shutdown();                               // or let the destructor do it
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

namespace quarn::rt {

class CancellationToken;
class Clock;

namespace internal {
class RuntimeCore;
}

struct RuntimeOptions {
  // Threads running the io_context; 0 means one per hardware thread (at least 2).
  std::size_t worker_threads = 0;
  // Threads of the blocking pool (jobs beyond this wait for a free thread).
  std::size_t blocking_threads = 16;
  // Clock for timers; the real steady clock when empty.
  std::shared_ptr<Clock> clock{};
};

// A cheap, copyable reference to a runtime, used to spawn tasks and reach its
// clock and stop token. Thread-safe. A handle keeps the runtime's state alive
// but not its threads: after shutdown, spawned tasks are cancelled at once.
class Handle {
 public:
  Handle() = default;
  explicit Handle(std::shared_ptr<internal::RuntimeCore> core) : core_(std::move(core)) {}

  // The runtime the calling code runs on (a task, a worker or a blocking-pool
  // thread). Throws std::logic_error elsewhere.
  static Handle current();
  static std::optional<Handle> try_current();

  Clock& clock() const;
  const std::shared_ptr<Clock>& clock_ptr() const;
  // Fires when the runtime begins to shut down. Loops end on it (or on a child of it).
  const CancellationToken& stop_token() const;
  bool is_shutting_down() const;

  explicit operator bool() const noexcept { return core_ != nullptr; }
  internal::RuntimeCore* core() const noexcept { return core_.get(); }
  const std::shared_ptr<internal::RuntimeCore>& core_ptr() const noexcept { return core_; }

 private:
  std::shared_ptr<internal::RuntimeCore> core_;
};

// Owns the runtime's threads. Making one sets SIGPIPE to be ignored
// process-wide (broken pipes become EPIPE errors). Not copyable; shutdown() and the destructor
// must not run on one of the runtime's own threads.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Handle handle() const { return Handle(core_); }
  Clock& clock() const;
  const CancellationToken& stop_token() const;
  // Number of tasks spawned and not yet finished.
  std::size_t live_tasks() const;

  // Fires the stop token, waits up to `grace` for tasks to end on their own,
  // aborts the others, waits for them to unwind, and stops every thread.
  // Idempotent.
  void shutdown(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  std::shared_ptr<internal::RuntimeCore> core_;
};

}  // namespace quarn::rt
