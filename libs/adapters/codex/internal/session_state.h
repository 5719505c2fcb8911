// The state of one Codex session and the steps of its driver. The driver's
// task owns it alone; nothing here takes a lock. Split over session.cpp
// (handshake, thread opening, the loop, the end) and session_turns.cpp
// (notifications, turn ends, steering, interrupts, background commands).
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/codex/app_server.h"
#include "adapters/codex/notifications.h"
#include "adapters/codex/session.h"
#include "adapters/codex/subagents.h"
#include "adapters/codex/terminals.h"
#include "agentproc/tree.h"
#include "rt/clock.h"
#include "rt/oneshot.h"
#include "rt/semaphore.h"
#include "rt/task.h"

namespace quarn::codex::internal {

enum class Flow { kGo, kEnd };

// A message to start as the next turn, with the settings it brought.
struct FollowUp {
  std::string text;
  std::optional<proto::RunRequest> request;
};

class Session {
 public:
  explicit Session(SessionStart start);
  boost::asio::awaitable<void> run();

 private:
  // session.cpp
  boost::asio::awaitable<bool> handshake();
  boost::asio::awaitable<bool> open();
  boost::asio::awaitable<void> loop();
  boost::asio::awaitable<void> finish();
  // Sends "done" (with the thread id once one is open) and stops the child.
  boost::asio::awaitable<void> end_early(proto::DoneStatus status, std::optional<std::string> error);
  boost::asio::awaitable<bool> send(proto::AgentEvent event);
  boost::asio::awaitable<bool> send_all(normalize::Events events);
  boost::asio::awaitable<bool> send_done(proto::DoneStatus status, std::optional<std::string> error);
  boost::asio::awaitable<bool> send_steered();
  SessionHooks hooks();

  // session_turns.cpp
  boost::asio::awaitable<Flow> on_incoming(harness::jsonrpc::Incoming message);
  boost::asio::awaitable<Flow> on_notification(const std::string& method, const json::Value& params);
  boost::asio::awaitable<Flow> on_turn_started(const std::string& id);
  boost::asio::awaitable<Flow> on_turn_completed(const std::string& id, const json::Value& params);
  boost::asio::awaitable<Flow> on_turn_failed(const std::string& id, const json::Value& params);
  boost::asio::awaitable<Flow> on_turn_aborted(const std::string& id);
  boost::asio::awaitable<Flow> on_steer(harness::SteerMessage message);
  boost::asio::awaitable<Flow> on_interrupt();
  boost::asio::awaitable<Flow> on_cancel();
  void on_stop_request(const std::string& item_id);
  void on_listing_timer();
  void on_listing(std::optional<TerminalListing> listing);
  boost::asio::awaitable<std::expected<std::string, harness::HarnessError>> start_turn(json::Object params);
  boost::asio::awaitable<Flow> start_follow_up(std::string text);
  json::Object turn_params(std::string_view text);
  normalize::Events command_item(bool completed, const json::Value& item);
  normalize::Events command_output(const json::Value& params);
  normalize::Events steered_item(const json::Value& item);
  normalize::Events report_steers(std::size_t count);
  void publish();
  void arm_listing(const std::string& turn_id);

  SessionStart s_;
  rt::Clock* clock_;
  proto::RunRequest current_;
  json::Object thread_params_;
  std::optional<NotificationRouter> router_;  // from the thread's opening on
  std::string thread_id_;
  std::string thread_model_;
  std::optional<std::string> thread_effort_;
  bool plan_latch_ = false;
  TurnRouter turns_;
  bool interrupt_requested_ = false;
  bool interrupt_pending_ = false;
  bool cancelled_ = false;
  bool cancel_reported_ = false;
  bool steer_open_ = false;
  bool command_turn_ = false;
  bool consumer_gone_ = false;
  std::deque<FollowUp> follow_ups_;
  std::deque<std::optional<std::string>> pending_steers_;
  OpenCommands open_;
  std::optional<std::string> last_interrupted_;
  std::optional<std::pair<rt::Clock::TimePoint, std::string>> listing_timer_;
  std::optional<rt::OneshotReceiver<TerminalListing>> listing_;
  std::shared_ptr<rt::Semaphore> gate_;
  std::vector<agentproc::Tracked> descendants_;
  std::optional<rt::AbortHandle> escalation_;
};

}  // namespace quarn::codex::internal
