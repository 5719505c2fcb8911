// Shared state of a Runtime. Included only by the library's own sources.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "rt/cancel.h"
#include "rt/clock.h"

namespace quarn::rt::internal {

namespace asio = boost::asio;

class TaskRecord;

class RuntimeCore : public std::enable_shared_from_this<RuntimeCore> {
 public:
  RuntimeCore(std::size_t blocking_threads) : blocking(blocking_threads) {}

  asio::io_context io;
  asio::thread_pool blocking;
  std::shared_ptr<Clock> clock;
  CancellationToken stop;

  // Live tasks. Guarded by tasks_mu.
  std::mutex tasks_mu;
  std::condition_variable tasks_cv;
  std::unordered_set<TaskRecord*> tasks;
  bool closed = false;  // no new task runs once set

  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::once_flag shutdown_once;
};

// The runtime whose thread (worker or blocking pool) this is, or null.
RuntimeCore* thread_runtime() noexcept;

// The clock of the real steady time, with timers on `io`.
std::shared_ptr<Clock> make_steady_clock(asio::io_context& io);

}  // namespace quarn::rt::internal
