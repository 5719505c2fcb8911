// The reads behind the RPC methods "ReadToolOutput" and
// "ReadBackgroundTaskOutput": blocking file work run on the runtime's
// blocking pool, awaited by the RPC dispatcher.
//
//   auto page = co_await read_tool_output(rt, journal, chat, tool_id, offset);
//   auto out = co_await read_background_output(rt, runs, chat, task_id);
//
// Each call is independent; safe from any task.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/sessions/tool_output.h"
#include "rt/runtime.h"

namespace quarn::engine::sessions {

// The reply of "ReadBackgroundTaskOutput".
struct BackgroundTaskOutput {
  std::string text;
  bool truncated = false;
  friend bool operator==(const BackgroundTaskOutput&, const BackgroundTaskOutput&) = default;
};

// The output a harness's background work keeps for its tasks.
class BackgroundOutputs {
 public:
  virtual ~BackgroundOutputs() = default;
  // The task's output; nothing when the background work has no such task.
  // Blocking (it may read a file); safe from any thread.
  [[nodiscard]] virtual std::optional<BackgroundTaskOutput> output(std::string_view task_id) = 0;
};

// What the reads need of the run table: a shared reference to the background
// work of the chat's run on this device (nothing without a run). The run
// table looks it up under its lock and releases the lock before returning.
class RunTableView {
 public:
  virtual ~RunTableView() = default;
  [[nodiscard]] virtual std::shared_ptr<BackgroundOutputs> background_work(std::string_view chat_id) = 0;
};

// tool_output::read on a blocking thread. A failure of the blocking thread
// itself comes back as the Journal error "io: <the failure's text>".
[[nodiscard]] boost::asio::awaitable<std::expected<ToolOutputChunk, ToolOutputError>> read_tool_output(
    rt::Handle runtime, std::shared_ptr<RunJournal> journal, std::string document_id, std::string tool_call_id,
    std::uint64_t offset);

// The output of a background task of the chat's live run: nothing for a chat
// without a run (the disk is not touched), an unknown task or a failed
// blocking thread.
[[nodiscard]] boost::asio::awaitable<std::optional<BackgroundTaskOutput>> read_background_output(
    rt::Handle runtime, RunTableView& runs, std::string chat_id, std::string task_id);

}  // namespace quarn::engine::sessions
