// Runtime threads, task spawning, abort, join, task-local storage and the
// blocking pool.
#include "rt/runtime.h"

#include <signal.h>

#include <stdexcept>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "rt/executor.h"
#include "rt/internal/runtime_core.h"
#include "rt/internal/task_record.h"
#include "rt/task.h"
#include "rt/task_local.h"

namespace quarn::rt {

namespace internal {

namespace {

thread_local TaskRecord* t_task = nullptr;
thread_local RuntimeCore* t_runtime = nullptr;

const auto& log() {
  static const auto lg = quarn::log::logger("quarn::rt");
  return lg;
}

// Marks the code run inside it as belonging to `task` (restored after).
class TaskScope {
 public:
  explicit TaskScope(TaskRecord* task) noexcept : previous_(std::exchange(t_task, task)) {}
  ~TaskScope() { t_task = previous_; }

 private:
  TaskRecord* previous_;
};

// Executor of one task: its strand, plus the task's identity, which is made
// current for everything the task runs. Every resumption of the task's
// coroutine goes through here, so task-local values follow it across threads.
template <typename Inner>
class TaskExecutor {
 public:
  TaskExecutor(Inner inner, std::shared_ptr<TaskRecord> task) noexcept
      : inner_(std::move(inner)), task_(std::move(task)) {}

  template <typename Property>
  auto query(const Property& p) const
      noexcept(asio::is_nothrow_query<const Inner&, Property>::value)
          -> std::enable_if_t<asio::can_query<const Inner&, Property>::value,
                              typename asio::query_result<const Inner&, Property>::type> {
    return asio::query(inner_, p);
  }

  template <typename Property>
  auto require(const Property& p) const
      -> std::enable_if_t<asio::can_require<const Inner&, Property>::value,
                          TaskExecutor<std::decay_t<
                              typename asio::require_result<const Inner&, Property>::type>>> {
    return {asio::require(inner_, p), task_};
  }

  template <typename Property>
  auto prefer(const Property& p) const
      -> std::enable_if_t<asio::can_prefer<const Inner&, Property>::value,
                          TaskExecutor<std::decay_t<
                              typename asio::prefer_result<const Inner&, Property>::type>>> {
    return {asio::prefer(inner_, p), task_};
  }

  template <typename Function>
  void execute(Function&& f) const {
    inner_.execute([task = task_, f = std::forward<Function>(f)]() mutable {
      TaskScope scope(task.get());
      std::move(f)();
    });
  }

  friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.task_ == b.task_;
  }
  friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  template <typename>
  friend class TaskExecutor;

  Inner inner_;
  std::shared_ptr<TaskRecord> task_;
};

void unregister_task(TaskRecord& task) {
  auto& rt = *task.rt;
  std::lock_guard lock(rt.tasks_mu);
  rt.tasks.erase(&task);
  rt.tasks_cv.notify_all();
}

void complete_task(const std::shared_ptr<TaskRecord>& task, std::exception_ptr e) {
  std::optional<JoinError> err;
  {
    std::lock_guard lock(task->mu);
    if (e) {
      if (task->abort_requested) {
        err = JoinError{JoinError::Kind::cancelled, {}, {}};
      } else {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          err = JoinError{JoinError::Kind::failed, ex.what(), e};
        } catch (...) {
          err = JoinError{JoinError::Kind::failed, "unknown exception", e};
        }
        // Failures are values in this code base: an exception leaving a task is a bug.
        log()->warn(quarn::log::event("task failed with an exception", {{"error", err->what}}));
      }
    }
    task->outcome = std::move(err);
    task->finished = true;
  }
  // Runs on the task's strand, like every use of the signal. The spawn's
  // cancellation handler in the slot holds the task's executor, and with it
  // this record: drop it now that nothing can be cancelled.
  task->signal.slot().clear();
  task->cv.notify_all();
  task->done.set();
  unregister_task(*task);
}

}  // namespace

TaskRecord* current_task() noexcept { return t_task; }

RuntimeCore* thread_runtime() noexcept {
  if (t_task) return t_task->rt.get();
  return t_runtime;
}

std::shared_ptr<TaskRecord> spawn_task(const Handle& rt, asio::awaitable<void> body) {
  if (!rt) throw std::logic_error("rt::spawn: no runtime");
  auto core = rt.core_ptr();
  auto task = std::make_shared<TaskRecord>(core, asio::make_strand(core->io));
  bool closed;
  {
    std::lock_guard lock(core->tasks_mu);
    closed = core->closed;
    if (!closed) core->tasks.insert(task.get());
  }
  if (closed) {
    // The runtime is going down: the task never runs.
    {
      std::lock_guard lock(task->mu);
      task->abort_requested = true;
      task->outcome = JoinError{JoinError::Kind::cancelled, {}, {}};
      task->finished = true;
    }
    task->done.set();
    return task;
  }
  asio::any_io_executor ex(TaskExecutor<TaskRecord::Strand>(task->strand, task));
  asio::co_spawn(ex, std::move(body),
                 asio::bind_cancellation_slot(task->signal.slot(),
                                              [task](std::exception_ptr e) { complete_task(task, e); }));
  return task;
}

void abort_task(const std::shared_ptr<TaskRecord>& task) noexcept {
  {
    std::lock_guard lock(task->mu);
    if (task->finished || task->abort_requested) return;
    task->abort_requested = true;
  }
  asio::post(task->strand, [task] {
    {
      std::lock_guard lock(task->mu);
      if (task->finished) return;
    }
    task->signal.emit(asio::cancellation_type::terminal);
  });
}

bool task_finished(const TaskRecord& task) noexcept { return task.done.is_set(); }

asio::awaitable<std::optional<JoinError>> join_task(std::shared_ptr<TaskRecord> task) {
  co_await wait_latch(task, task->done);
  std::lock_guard lock(task->mu);
  co_return task->outcome;
}

std::optional<JoinError> join_task_blocking(const std::shared_ptr<TaskRecord>& task) {
  std::unique_lock lock(task->mu);
  task->cv.wait(lock, [&] { return task->finished; });
  return task->outcome;
}

std::unique_ptr<Source> task_done_source(std::shared_ptr<TaskRecord> task) {
  auto& latch = task->done;
  return std::make_unique<LatchSource>(std::move(task), latch);
}

asio::awaitable<void> run_blocking(const Handle& rt, std::shared_ptr<BlockingBase> state,
                                   std::move_only_function<void()> job) {
  if (!rt) throw std::logic_error("rt::spawn_blocking: no runtime");
  struct Shared {
    std::shared_ptr<BlockingBase> state;
    std::move_only_function<void()> job;
    Latch done;
  };
  auto shared = std::make_shared<Shared>();
  shared->state = std::move(state);
  shared->job = std::move(job);
  RuntimeCore* core = rt.core();
  asio::post(core->blocking, [shared, core] {
    RuntimeCore* previous = std::exchange(t_runtime, core);
    shared->job();
    t_runtime = previous;
    shared->done.set();
  });
  // The job cannot be stopped from outside; an abandoned job is told so.
  struct MarkAbandoned {
    Shared& s;
    ~MarkAbandoned() {
      if (!s.done.is_set()) s.state->abandoned = true;
    }
  } mark{*shared};
  co_await wait_latch(shared, shared->done);
}

// --- task-local values ---

const std::shared_ptr<void>* find_task_local(const void* key) noexcept {
  if (!t_task) return nullptr;
  for (auto& [k, v] : t_task->locals) {
    if (k == key) return &v;
  }
  return nullptr;
}

TaskLocalScope::TaskLocalScope(const void* key, std::shared_ptr<void> value) : key_(key) {
  if (!t_task) return;
  task_ = t_task->shared_from_this();
  for (auto& [k, v] : task_->locals) {
    if (k == key) {
      previous_ = std::exchange(v, std::move(value));
      return;
    }
  }
  task_->locals.emplace_back(key, std::move(value));
}

TaskLocalScope::~TaskLocalScope() {
  if (!task_) return;
  for (auto& [k, v] : task_->locals) {
    if (k == key_) {
      v = std::move(previous_);
      return;
    }
  }
}

}  // namespace internal

namespace asio = boost::asio;

asio::awaitable<void> yield_now() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

// --- Handle ---

Handle Handle::current() {
  auto h = try_current();
  if (!h) throw std::logic_error("not running on a quarn runtime");
  return *h;
}

std::optional<Handle> Handle::try_current() {
  if (internal::RuntimeCore* core = internal::thread_runtime()) return Handle(core->shared_from_this());
  return std::nullopt;
}

Clock& Handle::clock() const { return *core_->clock; }
const std::shared_ptr<Clock>& Handle::clock_ptr() const { return core_->clock; }
const CancellationToken& Handle::stop_token() const { return core_->stop; }
bool Handle::is_shutting_down() const { return core_->stop.is_cancelled(); }

asio::any_io_executor io_executor(const Handle& rt) { return rt.core()->io.get_executor(); }

// --- Runtime ---

Runtime::Runtime(RuntimeOptions options) {
  // A write to a pipe or socket whose reader is gone must fail with EPIPE, not
  // kill the engine.
  ::signal(SIGPIPE, SIG_IGN);
  std::size_t workers = options.worker_threads;
  if (workers == 0) workers = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  core_ = std::make_shared<internal::RuntimeCore>(std::max<std::size_t>(1, options.blocking_threads));
  core_->clock = options.clock ? options.clock : internal::make_steady_clock(core_->io);
  core_->work.emplace(core_->io.get_executor());
  for (std::size_t i = 0; i < workers; ++i) {
    core_->threads.emplace_back([core = core_.get()] {
      internal::t_runtime = core;
      for (;;) {
        try {
          core->io.run();
          break;
        } catch (const std::exception& ex) {
          internal::log()->error(quarn::log::event("runtime: handler threw", {{"error", ex.what()}}));
        } catch (...) {
          internal::log()->error("runtime: handler threw");
        }
      }
      internal::t_runtime = nullptr;
    });
  }
}

Runtime::~Runtime() { shutdown(); }

Clock& Runtime::clock() const { return *core_->clock; }
const CancellationToken& Runtime::stop_token() const { return core_->stop; }

std::size_t Runtime::live_tasks() const {
  std::lock_guard lock(core_->tasks_mu);
  return core_->tasks.size();
}

void Runtime::shutdown(std::chrono::milliseconds grace) {
  if (internal::thread_runtime() == core_.get()) {
    // Joining the runtime's threads from one of them can never finish.
    throw std::logic_error("Runtime::shutdown called from one of the runtime's own threads");
  }
  std::call_once(core_->shutdown_once, [&] {
    auto& core = *core_;
    core.stop.cancel();
    {
      std::unique_lock lock(core.tasks_mu);
      core.tasks_cv.wait_for(lock, grace, [&] { return core.tasks.empty(); });
      core.closed = true;
    }
    // Abort what is left and let it unwind on the still running threads.
    std::vector<std::shared_ptr<internal::TaskRecord>> left;
    {
      std::lock_guard lock(core.tasks_mu);
      for (internal::TaskRecord* t : core.tasks) left.push_back(t->shared_from_this());
    }
    for (auto& t : left) internal::abort_task(t);
    left.clear();
    {
      std::unique_lock lock(core.tasks_mu);
      if (!core.tasks_cv.wait_for(lock, std::chrono::seconds(10), [&] { return core.tasks.empty(); })) {
        internal::log()->warn(quarn::log::event("runtime: tasks did not end after abort",
                                                {{"tasks", core.tasks.size()}}));
      }
    }
    core.work.reset();
    core.io.stop();
    for (auto& t : core.threads) t.join();
    core.threads.clear();
    core.blocking.stop();
    core.blocking.join();
  });
}

}  // namespace quarn::rt
