// The run driver's turn loop, shared by the sources that define it:
// turn_driver.cpp (the launch), turn_driver_events.cpp (the wait, the event
// pipeline, commits and turn ends) and turn_driver_retries.cpp (warm starts,
// failures, retries and the idle reaper). Split so that no part costs a long
// compile. Included only by those sources.
#pragma once

#include "engine/run/turn_driver.h"
#include "engine/run/images.h"
#include "engine/run/subagents.h"

#include <algorithm>
#include <array>
#include <deque>
#include <set>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "doc/fold.h"
#include "doc/session_doc.h"
#include "engine/core/ids.h"
#include "engine/sessions/segments.h"
#include "engine/sessions/self_scheduled.h"
#include "harness/background.h"
#include "harness/turn_wait.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/select.h"
#include "rt/time.h"
#include "proto/invocation.h"

namespace quarn::engine::run::internal {

using proto::AgentEvent;
using proto::DoneStatus;
using proto::SessionStatus;
using Clock = rt::Clock;
using TimePoint = rt::Clock::TimePoint;
namespace tw = harness::turn_wait;

inline constexpr std::string_view kAcpPlanId = "acp-plan";
inline constexpr auto kStopGrace = std::chrono::seconds(3);
inline constexpr auto kTickPeriod = std::chrono::seconds(5);
inline constexpr auto kLateOutput = std::chrono::seconds(1);

inline const std::shared_ptr<spdlog::logger>& lg() {
  static const auto logger = log::logger("quarn::engine::run");
  return logger;
}

inline AgentEvent done_event(DoneStatus status, std::optional<std::string> error = std::nullopt) {
  AgentEvent::Done done;
  done.status = status;
  done.error = std::move(error);
  return AgentEvent{std::move(done)};
}

// A stream that yields the given events and ends: the launch result of a run
// that never started its agent.
inline harness::EventStream synthetic_stream(std::vector<AgentEvent> events) {
  auto [tx, rx] = rt::unbounded<harness::EventItem>();
  for (AgentEvent& e : events) (void)tx.send(harness::EventItem(std::move(e)));
  return std::move(rx);
}

// The tool-call id of a toolCall or toolResult event.
inline const std::string* tool_id_of(const AgentEvent& e) {
  if (const auto* call = std::get_if<AgentEvent::ToolCall>(&e.event)) return &call->id;
  if (const auto* result = std::get_if<AgentEvent::ToolResult>(&e.event)) return &result->id;
  return nullptr;
}

// Turns each notification of the run's slot into a change of `tx`, until the
// run is cancelled.
inline boost::asio::awaitable<void> relay_slot(std::shared_ptr<rt::Notify> notify, std::shared_ptr<rt::WatchSender<bool>> tx,
                                        rt::CancellationToken cancel) {
  for (;;) {
    auto fired = notify->source();
    auto ended = cancel.source();
    const std::size_t which = co_await rt::select_biased(ended, fired);
    if (which != 1) co_return;
    tx->send_modify([](bool& v) { v = !v; });
  }
}

// Asks the harness on a blocking thread (it may read files).
struct StopsWhenIdle {
  std::shared_ptr<harness::Harness> harness;
  bool operator()() const { return harness->stops_when_idle(); }
};

// Transient start retries wait this long, by attempt; a fourth is never made.
inline constexpr std::array<std::chrono::milliseconds, 3> kRetryDelays{std::chrono::milliseconds(250),
                                                                std::chrono::milliseconds(1000),
                                                                std::chrono::milliseconds(3000)};

inline bool transient_kind(const harness::HarnessError& error) {
  const harness::IoError* io = error.cause();
  if (!io) return false;
  const std::error_code& c = io->code;
  return c == std::errc::operation_would_block || c == std::errc::resource_unavailable_try_again ||
         c == std::errc::device_or_resource_busy || c == std::errc::text_file_busy || c == std::errc::interrupted;
}

inline bool permission_denied(const harness::HarnessError& error) {
  const harness::IoError* io = error.cause();
  return io && io->code == std::errc::permission_denied;
}

struct ReplacedRecently {
  std::function<bool()> probe;
  std::shared_ptr<harness::Harness> harness;
  bool operator()() const { return probe ? probe() : sessions::cli_replaced_recently(*harness); }
};

// The agent's own MCP servers, as the children it is expected to run.
inline std::vector<agentproc::ExpectedChild> expected_children(const proto::RunRequest& request) {
  std::vector<agentproc::ExpectedChild> out;
  if (request.mcp && !request.mcp->command.empty()) out.push_back({request.mcp->command, request.mcp->args});
  for (const proto::McpServer& s : request.extra_mcp) {
    if (!s.command.empty()) out.push_back({s.command, s.args});
  }
  return out;
}

struct ConfiguredMcp {
  std::shared_ptr<harness::Harness> harness;
  proto::RunRequest request;
  std::vector<proto::McpServer> operator()() const { return harness->configured_mcp_servers(request); }
};

inline boost::asio::awaitable<std::vector<proto::McpServer>> ask_configured_mcp(ConfiguredMcp ask) {
  auto asking = rt::spawn_blocking(std::move(ask));
  co_return co_await std::move(asking);
}

// The innermost event of subagent envelopes; `path` gets their parents, outermost first.
inline AgentEvent unwrap(AgentEvent event, std::vector<std::string>& path) {
  while (auto* sub = std::get_if<AgentEvent::Subagent>(&event.event)) {
    if (!sub->event) break;
    path.push_back(sub->parent_tool_use_id);
    AgentEvent inner = std::move(*sub->event);
    event = std::move(inner);
  }
  return event;
}

inline AgentEvent wrap(AgentEvent event, const std::vector<std::string>& path) {
  for (auto it = path.rbegin(); it != path.rend(); ++it) event = AgentEvent{AgentEvent::Subagent(*it, std::move(event))};
  return event;
}

// An event whose images go to the uploads store first.
inline bool needs_intake(const AgentEvent& event) {
  const AgentEvent* e = &event;
  while (const auto* sub = std::get_if<AgentEvent::Subagent>(&e->event)) {
    if (!sub->event) return false;
    e = sub->event.get();
  }
  if (const auto* result = std::get_if<AgentEvent::ToolResult>(&e->event)) {
    return !result->images.empty() || !result->preview_paths.empty();
  }
  return std::holds_alternative<AgentEvent::GeneratedImage>(e->event);
}

// The children of the agent nobody reported; a failed check is one entry.
struct CheckChildren {
  ChildrenCheck check;
  int pid = 0;
  std::vector<agentproc::ExpectedChild> expected;
  std::vector<std::string> operator()() const {
    if (check) {
      auto found = check(pid, expected);
      if (!found) return {std::string(kChildrenCheckFailed)};
      return std::move(*found);
    }
    const agentproc::ProcFs& proc = agentproc::ProcFs::system();
    if (proc.read().empty()) return {std::string(kChildrenCheckFailed)};
    return agentproc::unexpected_descendants(pid, expected, proc);
  }
};

class Driver {
 public:
  explicit Driver(TurnRun run);

  boost::asio::awaitable<void> run();

 private:
  // ---- launch ----

  boost::asio::awaitable<void> launch();

  // The machine's setup steps fill the run's first message until setup is
  // complete; the agent's reply then continues in the same message.
  boost::asio::awaitable<void> show_cloud_setup();

  // Auto on a harness that offers neither supervised nor auto-accept-edits
  // cannot run; any other unsupported mode passes through unchanged.
  std::optional<harness::HarnessError> access_failure(const harness::Harness& h) const;

  // ---- the wait ----

  bool parked() const { return parked_since_.has_value(); }
  std::size_t running_subagents() const { return subagents_->running(); }
  // A subagent ran within the subagent cap: an update does not end the session.
  bool subagent_recently_active() const;
  std::uint64_t slot_holds() const { return r_.slot_holds->load(std::memory_order_acquire); }

  tw::DisableBits build_wait(tw::Inputs& in);

  std::optional<TimePoint> idle_deadline() const;

  std::optional<TimePoint> quiesce_deadline() const;

  void handle(tw::Outcome o);

  void on_stream_item(std::optional<harness::EventItem> item);

  // The titling armed at dispatch goes off on the run's first real output;
  // session and usage reports are none.
  void release_title(const AgentEvent& event);

  void on_wake_turn();

  // ---- the pipeline ----

  // Subagent envelopes stay around their inner event; image intake keeps
  // its own path, so preparing is queuing here.
  void prepare(AgentEvent event);

  // Stores the images of one event (inside its subagent envelopes) and
  // queues what takes its place.
  boost::asio::awaitable<void> take_in(AgentEvent event);

  void process_pending();

  void process(AgentEvent event);

  // The parked-session rules: whether an event goes on to be processed.
  bool parked_event_goes_on(const AgentEvent& event);

  void per_variant(const AgentEvent& event);

  // A new message: no parts, a new id (or the one the agent named).
  void begin_message(std::optional<std::string> id = std::nullopt);

  // ---- commits ----

  // Closes the current message's segment with `status`.
  std::expected<void, doc::DocError> finish(doc::MessageStatus status);

  // At most one commit per 120 ms: 120 ms after the last one, or now.
  TimePoint next_commit() const;

  void commit();

  // ---- turn end, parking, quiescence ----

  void end_turn(const AgentEvent::Done& done);

  void park();

  void quiesce();

  // The end of the run: the entry leaves the sessions state and the session
  // row gets its final status. A run ending from a parked session leaves the
  // last turn's outcome as it was.
  void end_run(SessionStatus final_status);

  // Steers the agent never took up start as new runs: none while the engine
  // shuts down, only those routed while the run was ending when it was stopped.
  void hand_back_orphans(std::vector<sessions::RoutedSteer> orphans);

  // ---- waiting on background work ----

  void publish_waiting(std::vector<proto::WaitingOn> on);

  void on_waiting_changed();

  // The wait ended: the stored completion and outcome are told now.
  void report_waiting();

  // The session resumed: the stored completion is not told.
  void discard_waiting();

  void note_fork_history_session(const std::string& session_id);

  // ---- warm start ----

  boost::asio::awaitable<void> take_warm();

  boost::asio::awaitable<void> discard_warm(std::string why);

  // ---- failures and retries ----

  boost::asio::awaitable<bool> start_failure_transient(const harness::HarnessError& error);

  // The run failed to start: shown as the reply's error, or retried after a
  // short delay when the failure is transient.
  boost::asio::awaitable<void> start_failed(harness::HarnessError error);

  // Waits out a retry delay; true when the stop signal ended it (or had
  // already been given).
  boost::asio::awaitable<bool> retry_wait(Clock::Duration delay);

  // A resumed run that died before its agent session started is retried
  // once, in a fresh session when the provider lost the old one.
  bool crash_retry_due(const AgentEvent::Done& done) const;

  void crash_retry(const AgentEvent::Done& done);

  // ---- the idle reaper ----

  void rearm_idle();

  // Why the parked session is kept although idle: a scheduled wake-up or
  // cron, or a question waiting on the person.
  std::optional<std::string> reason_to_wait();

  boost::asio::awaitable<void> reap_idle();

  // The agent's children that are not its known MCP servers, on a blocking thread.
  boost::asio::awaitable<std::vector<std::string>> lingering_children(int pid);


  TurnRun r_;
  Clock& clock_;
  std::shared_ptr<std::atomic<std::uint32_t>> tools_running_;
  std::string title_request_;  // what automatic titles name
  std::shared_ptr<rt::WatchSender<bool>> slot_tx_;
  rt::WatchReceiver<bool> slot_rx_;
  rt::WatchReceiver<std::vector<proto::BackgroundTask>> tasks_rx_;
  std::optional<rt::Interval> tick_;
  std::optional<AgentMcp> mcp_;  // its grant lives as long as the run
  std::shared_ptr<void> lease_;  // the harness update lease
  std::optional<harness::EventStream> stream_;
  bool inject_open_ = true;
  bool launched_ = false;  // the harness's own stream, not a synthetic one
  bool ended_ = false;

  std::string message_id_;
  std::int64_t message_start_ms_ = 0;
  std::vector<doc::MessagePart> parts_;
  std::optional<doc::SegmentWriter> segment_;
  std::deque<AgentEvent> pending_;
  std::set<std::string> known_tools_, running_tools_, finished_tools_;
  bool commit_pending_ = false;
  TimePoint commit_deadline_{};
  std::optional<TimePoint> last_commit_;
  bool stopping_ = false;
  std::optional<TimePoint> stop_deadline_;
  bool session_started_ = false;
  std::optional<TimePoint> parked_since_;
  TimePoint last_activity_{};
  bool self_continued_ = false;
  std::optional<Millis> turn_quiesce_, self_turn_quiesce_;
  IdleIntervals idle_;
  bool steerable_ = false, stops_in_place_ = false, reports_turn_end_ = true, self_turns_only_ = true;
  std::optional<DoneStatus> final_outcome_;
  std::optional<Completion> completion_;
  std::optional<std::pair<std::string, std::string>> provider_session_;
  bool prompt_forked_ = false;
  // The idle reaper's state.
  std::optional<TimePoint> idle_rearm_;
  bool idle_deferred_ = false;
  std::vector<agentproc::ExpectedChild> known_mcp_;
  std::optional<rt::JoinHandle<std::vector<proto::McpServer>>> configured_mcp_;
  sessions::SelfScheduled self_scheduled_;
  std::optional<SubagentTracker> subagents_;
  std::optional<WarmStart> warm_;  // taken, until the launch uses or discards it
  std::deque<AgentEvent> intake_;  // events waiting for their images to be stored
  std::shared_ptr<std::set<std::string>> known_images_ = std::make_shared<std::set<std::string>>();
  // A completed turn parked while the agent waits on background work.
  struct Waiting {
    std::int64_t since_ms = 0;
    std::optional<TimePoint> deadline;
    std::optional<Completion> completion;
    DoneStatus outcome = DoneStatus::kCompleted;
  };
  std::optional<Waiting> waiting_;
  rt::WatchReceiver<std::vector<proto::WaitingOn>> waiting_rx_;
  std::chrono::milliseconds wake_grace_{sessions::kDefaultWakeGrace};
};

}  // namespace quarn::engine::run::internal
