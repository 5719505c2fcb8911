// The record of one spawned task: its strand, abort signal, task-local values
// and completion. Included only by the library's own sources.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "rt/internal/latch.h"
#include "rt/task.h"

namespace quarn::rt::internal {

class RuntimeCore;

class TaskRecord : public std::enable_shared_from_this<TaskRecord> {
 public:
  using Strand = asio::strand<asio::io_context::executor_type>;

  TaskRecord(std::shared_ptr<RuntimeCore> rt, Strand strand)
      : rt(std::move(rt)), strand(std::move(strand)) {}

  const std::shared_ptr<RuntimeCore> rt;
  const Strand strand;

  // Touched only on the strand.
  asio::cancellation_signal signal;
  std::vector<std::pair<const void*, std::shared_ptr<void>>> locals;

  // Completion. `done` is set after `outcome`/`finished` are written.
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  bool abort_requested = false;
  std::optional<JoinError> outcome;
  Latch done;
};

// The task whose code runs on this thread right now, or null.
TaskRecord* current_task() noexcept;

}  // namespace quarn::rt::internal
