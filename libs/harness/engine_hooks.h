// Small pieces that the engine hands to a thread, a child process, the
// file-watch hub or the host relay:
//
// - ReaperStart: starts the workspace search's reaper thread once per search;
// - plugin_folder_callback: turns plugin-folder events into registry kicks;
// - new_session_step: the step a key-adding child runs before its program;
// - relay_stage_marker / NudgeCallback: the host relay's two callbacks.
//
// Each says below how it may be used across threads.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "harness/internal/engine_records.h"
#include "rt/channel.h"

namespace quarn::harness {

using FsEvent = internal::FsEvent;
using Kick = internal::Kick;
using WakeTrace = internal::WakeTrace;

// Starts a detached thread named `name` running `body`; the error when the
// thread cannot be created.
using ThreadSpawner = std::function<std::error_code(std::string_view name, std::function<void()> body)>;
std::error_code spawn_detached_thread(std::string_view name, std::function<void()> body);

// The one-time start of a workspace search's reaper thread. The reaper (which
// holds the search's shared state) waits in a slot until the first start()
// takes it. Safe from any thread: a second caller waits for the first to
// finish and then does nothing.
class ReaperStart {
 public:
  static constexpr std::string_view kThreadName = "workspace-search-reaper";

  explicit ReaperStart(std::function<void()> reaper) : reaper_(std::move(reaper)) {}

  // Starts the detached thread the first time. A thread that cannot be made
  // leaves the warning "workspace search reaper did not start" and nothing else.
  void start(const ThreadSpawner& spawner = spawn_detached_thread);

 private:
  std::once_flag once_;
  std::optional<std::function<void()>> reaper_;
};

// The plugin folder's event callback: drops access events other than the
// close of a file open for writing, and sends a kick with the event's paths
// (without paths for a rescan or a pathless event). Never blocks; a kick sent
// after the registry stopped is discarded. Callable from any thread.
[[nodiscard]] std::function<void(const FsEvent&)> plugin_folder_callback(rt::UnboundedSender<Kick> kicks);

// Runs in a child between its creation and the start of its program: makes
// it lead a new session and process group, without a controlling terminal.
// 0, or the errno of setsid (the start then fails with it). One system call,
// no allocation.
int new_session_step() noexcept;

// The relay stage marker: marks the relay stage of the wake trace. Given only
// on a Cloud machine (device platform "cloud"); none elsewhere.
[[nodiscard]] std::optional<std::function<void()>> relay_stage_marker(std::string_view device_platform,
                                                                     std::shared_ptr<WakeTrace> trace);

// The relay nudge callback: passes the document host's state and the nudged
// document id to the nudge handler and answers what it answers (whether the
// nudge was recorded). Copyable; safe from any thread when the handler is.
template <typename HostState>
class NudgeCallback {
 public:
  using Handler = std::function<bool(HostState&, std::string_view)>;

  NudgeCallback(std::shared_ptr<HostState> host, Handler handler)
      : host_(std::move(host)), handler_(std::move(handler)) {}

  bool operator()(std::string_view doc_id) const { return handler_(*host_, doc_id); }
  // One-shot form: lets go of the host state after the call.
  bool call_once(std::string_view doc_id) && {
    auto host = std::move(host_);
    return handler_(*host, doc_id);
  }

 private:
  std::shared_ptr<HostState> host_;
  Handler handler_;
};

}  // namespace quarn::harness
