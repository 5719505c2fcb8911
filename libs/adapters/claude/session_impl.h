// The state and steps of one running agent session, shared by the three
// sources that define them: session.cpp (the reader and the main loop),
// session_frames.cpp (the frames and the events) and session_control.cpp
// (steering, stops, cancel, relaunch and the end). Split so that no
// coroutine-heavy part costs a long compile. Included only by those sources.
#pragma once

#include "adapters/claude/session.h"

#include <signal.h>

#include <algorithm>
#include <array>
#include <deque>
#include <fstream>
#include <map>
#include <set>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/logger.h>

#include "adapters/claude/background.h"
#include "adapters/claude/catalog.h"
#include "adapters/claude/claude_harness.h"
#include "adapters/claude/control.h"
#include "adapters/claude/fork_tail.h"
#include "adapters/claude/normalize.h"
#include "adapters/claude/refresh_lock.h"
#include "adapters/claude/stdio.h"
#include "agentproc/refresh_lock.h"
#include "agentproc/tree.h"
#include "base/base64.h"
#include "base/log/logger.h"
#include "base/text.h"
#include "base/uuid.h"
#include "harness/background.h"
#include "harness/stderr_tail.h"
#include "rt/rwlock.h"
#include "rt/select.h"
#include "rt/task.h"
#include "rt/time.h"

namespace quarn::claude::internal {

namespace fs = std::filesystem;
using proto::AgentEvent;
using EventItem = harness::EventItem;

// One read of the child's output: a line, the end, or the read error.
struct LineItem {
  std::optional<std::string> line;
  int error = 0;
  std::string error_text;
};

inline const auto& lg() {
  static const auto logger = log::logger("quarn_harness::claude");
  return logger;
}
inline const auto& first_word_lg() {
  static const auto logger = log::logger("first_word");
  return logger;
}

inline constexpr std::chrono::seconds kControlDeadline{30};
inline constexpr std::chrono::seconds kStopWindow{3};
inline constexpr std::chrono::seconds kHeldDoneQuiet{5};
inline constexpr std::chrono::seconds kHeldDoneLifecycle{30};
inline constexpr std::chrono::milliseconds kExitWait{200};
inline constexpr std::size_t kLoggedLines = 16;

struct PendingControl {
  std::string label;
  json::Value value;
  rt::Clock::TimePoint deadline;
};

enum class Flow { kGo, kEnd };

class Session {
 public:
  Session(SessionConfig config, Normalizer normalizer, proto::RunRequest request, ClaudeProcess process,
          harness::RunContext controls, rt::RwLockGuard lease, rt::Sender<EventItem> events, std::string lock_dir,
          std::string first_id, bool title)
      : config_(std::move(config)),
        normalizer_(std::move(normalizer)),
        launch_request_(request),
        current_(std::move(request)),
        process_(std::move(process)),
        controls_(std::move(controls)),
        lease_(std::move(lease)),
        events_(std::move(events)),
        lock_dir_(std::move(lock_dir)),
        title_(title),
        clock_(&rt::current_clock()),
        shells_(base::system_clock()) {
    commands_.map[first_id] = CommandState::kSent;
    resuming_ = launch_request_.resume.has_value();
  }

  boost::asio::awaitable<void> run();

 private:
  rt::Clock::TimePoint now() const { return clock_->now(); }
  void start_reader();
  boost::asio::awaitable<bool> send(EventItem item);
  boost::asio::awaitable<bool> send_event(AgentEvent e) { return send(EventItem(std::move(e))); }
  AgentEvent interrupted_done() const {
    return AgentEvent{AgentEvent::Done{proto::DoneStatus::kInterrupted, std::nullopt, std::nullopt,
                                       normalizer_.session_id()}};
  }
  bool child_reaped() { return !process_.child || process_.child->inner().exit_status().has_value(); }
  // The engine's view of the agent process: its id, 0 when there is none.
  void publish_pid(int pid) {
    if (controls_.agent_pid) controls_.agent_pid->store(pid > 0 ? static_cast<std::uint32_t>(pid) : 0);
  }

  boost::asio::awaitable<Flow> on_line(std::optional<LineItem> item);
  boost::asio::awaitable<Flow> on_frame(Frame frame);
  boost::asio::awaitable<Flow> emit(std::vector<AgentEvent> events);
  boost::asio::awaitable<Flow> on_steer(std::optional<harness::SteerMessage> msg);
  boost::asio::awaitable<Flow> on_stop_turn();
  boost::asio::awaitable<Flow> on_stop_task(std::string task_id);
  boost::asio::awaitable<Flow> on_stop_deadline();
  boost::asio::awaitable<Flow> on_held_deadline();
  boost::asio::awaitable<Flow> on_fork_tail();
  void on_control_deadline();
  boost::asio::awaitable<Flow> rotate_steers(std::size_t count);
  boost::asio::awaitable<Flow> on_cancel();
  boost::asio::awaitable<bool> resume_check();
  boost::asio::awaitable<bool> relaunch();
  boost::asio::awaitable<void> settle_if_running();
  boost::asio::awaitable<void> end_session();
  bool queue_line(std::string line) { return process_.stdin_.send(StdinLine{std::move(line)}); }
  bool send_mode(rt::Clock::TimePoint deadline);

  SessionConfig config_;
  Normalizer normalizer_;
  proto::RunRequest launch_request_;
  proto::RunRequest current_;
  ClaudeProcess process_;
  harness::RunContext controls_;
  rt::RwLockGuard lease_;  // the read side of the run's lease, held until the session ends
  rt::Sender<EventItem> events_;
  std::string lock_dir_;
  bool title_;
  rt::Clock* clock_;

  rt::Receiver<LineItem> lines_;
  rt::AbortHandle reader_;

  Commands commands_;
  std::deque<std::string> pending_steers_;
  std::set<std::string> open_tool_calls_;
  std::map<std::string, PendingControl> pending_controls_;
  std::map<std::string, json::Value> failed_changes_;
  std::optional<std::string> reported_mode_;
  std::optional<std::string> pending_stop_;
  std::optional<rt::Clock::TimePoint> stop_deadline_;
  std::optional<AgentEvent> stopped_done_;
  std::optional<rt::Clock::TimePoint> stopped_at_;
  std::optional<AgentEvent> held_done_;
  rt::Clock::TimePoint last_output_{};
  std::uint64_t model_counter_ = 0, mode_counter_ = 0, stop_counter_ = 0, stop_task_counter_ = 0;
  bool turn_open_ = true;
  bool steer_open_ = true;
  bool cancelled_ = false;
  bool resuming_ = false;
  bool relaunch_requested_ = false;
  bool force_resend_ = false;
  bool activity_since_stop_ = false;
  bool done_after_cancel_ = false;
  std::size_t logged_lines_ = 0;
  std::optional<ForkTail> fork_tail_;
  fs::path config_root_;
  BackgroundShells shells_;
  std::vector<agentproc::Tracked> tracked_;
  std::optional<rt::AbortOnDrop> escalation_;
};

}  // namespace quarn::claude::internal
