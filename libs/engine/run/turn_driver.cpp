#include "engine/run/turn_driver.h"
#include "engine/run/images.h"
#include "engine/run/subagents.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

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

namespace quarn::engine::run {

namespace {

using proto::AgentEvent;
using proto::DoneStatus;
using proto::SessionStatus;
using Clock = rt::Clock;
using TimePoint = rt::Clock::TimePoint;
namespace tw = harness::turn_wait;

constexpr std::string_view kAcpPlanId = "acp-plan";
constexpr auto kStopGrace = std::chrono::seconds(3);
constexpr auto kTickPeriod = std::chrono::seconds(5);
constexpr auto kLateOutput = std::chrono::seconds(1);

const std::shared_ptr<spdlog::logger>& lg() {
  static const auto logger = log::logger("quarn::engine::run");
  return logger;
}

AgentEvent done_event(DoneStatus status, std::optional<std::string> error = std::nullopt) {
  AgentEvent::Done done;
  done.status = status;
  done.error = std::move(error);
  return AgentEvent{std::move(done)};
}

// A stream that yields the given events and ends: the launch result of a run
// that never started its agent.
harness::EventStream synthetic_stream(std::vector<AgentEvent> events) {
  auto [tx, rx] = rt::unbounded<harness::EventItem>();
  for (AgentEvent& e : events) (void)tx.send(harness::EventItem(std::move(e)));
  return std::move(rx);
}

// The tool-call id of a toolCall or toolResult event.
const std::string* tool_id_of(const AgentEvent& e) {
  if (const auto* call = std::get_if<AgentEvent::ToolCall>(&e.event)) return &call->id;
  if (const auto* result = std::get_if<AgentEvent::ToolResult>(&e.event)) return &result->id;
  return nullptr;
}

// Turns each notification of the run's slot into a change of `tx`, until the
// run is cancelled.
boost::asio::awaitable<void> relay_slot(std::shared_ptr<rt::Notify> notify, std::shared_ptr<rt::WatchSender<bool>> tx,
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
constexpr std::array<std::chrono::milliseconds, 3> kRetryDelays{std::chrono::milliseconds(250),
                                                                std::chrono::milliseconds(1000),
                                                                std::chrono::milliseconds(3000)};

bool transient_kind(const harness::HarnessError& error) {
  const harness::IoError* io = error.cause();
  if (!io) return false;
  const std::error_code& c = io->code;
  return c == std::errc::operation_would_block || c == std::errc::resource_unavailable_try_again ||
         c == std::errc::device_or_resource_busy || c == std::errc::text_file_busy || c == std::errc::interrupted;
}

bool permission_denied(const harness::HarnessError& error) {
  const harness::IoError* io = error.cause();
  return io && io->code == std::errc::permission_denied;
}

struct ReplacedRecently {
  std::function<bool()> probe;
  std::shared_ptr<harness::Harness> harness;
  bool operator()() const { return probe ? probe() : sessions::cli_replaced_recently(*harness); }
};

// The agent's own MCP servers, as the children it is expected to run.
std::vector<agentproc::ExpectedChild> expected_children(const proto::RunRequest& request) {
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

boost::asio::awaitable<std::vector<proto::McpServer>> ask_configured_mcp(ConfiguredMcp ask) {
  auto asking = rt::spawn_blocking(std::move(ask));
  co_return co_await std::move(asking);
}

// The innermost event of subagent envelopes; `path` gets their parents, outermost first.
AgentEvent unwrap(AgentEvent event, std::vector<std::string>& path) {
  while (auto* sub = std::get_if<AgentEvent::Subagent>(&event.event)) {
    if (!sub->event) break;
    path.push_back(sub->parent_tool_use_id);
    AgentEvent inner = std::move(*sub->event);
    event = std::move(inner);
  }
  return event;
}

AgentEvent wrap(AgentEvent event, const std::vector<std::string>& path) {
  for (auto it = path.rbegin(); it != path.rend(); ++it) event = AgentEvent{AgentEvent::Subagent(*it, std::move(event))};
  return event;
}

// An event whose images go to the uploads store first.
bool needs_intake(const AgentEvent& event) {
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
  explicit Driver(TurnRun run) : r_(std::move(run)), clock_(rt::Handle::current().clock()) {
    if (!r_.env) r_.env = process_env();
    if (!r_.now_ms) r_.now_ms = [] { return core::now_ms(); };
    if (!r_.new_id) r_.new_id = [] { return core::new_id(); };
    if (!r_.pending_answers) r_.pending_answers = std::make_shared<PendingInputs>();
    if (!r_.wake) r_.wake = std::make_shared<rt::Notify>();
    if (!r_.slot_notify) r_.slot_notify = std::make_shared<rt::Notify>();
    if (!r_.slot_holds) r_.slot_holds = std::make_shared<std::atomic<std::uint64_t>>(0);
    if (!r_.started) r_.started = std::make_shared<std::atomic<bool>>(false);
    if (!r_.stop_turn) r_.stop_turn = std::make_shared<rt::Notify>();
    if (!r_.agent_pid) r_.agent_pid = std::make_shared<std::atomic<std::uint32_t>>(0);
    if (!r_.background_running) r_.background_running = std::make_shared<std::atomic<std::uint32_t>>(0);
    tools_running_ = r_.tools_running ? r_.tools_running : std::make_shared<std::atomic<std::uint32_t>>(0);
    title_request_ = r_.request.prompt;  // the person's words, before launch rewrites the prompt
    SubagentTracker::Env sub_env;
    sub_env.chat = r_.chat_id;
    sub_env.device_id = r_.device_id;
    sub_env.doc = r_.doc;
    sub_env.sessions = r_.sessions;
    sub_env.open_doc = [sessions = r_.sessions](const std::string& doc_id) {
      return sessions->open_subagent_doc(doc_id);
    };
    sub_env.upload_sidecar = r_.upload_tool_sidecar;
    subagents_.emplace(std::move(sub_env));
    auto slot_watch = rt::watch(false);
    slot_tx_ = std::make_shared<rt::WatchSender<bool>>(std::move(slot_watch.first));
    slot_rx_ = std::move(slot_watch.second);
  }

  boost::asio::awaitable<void> run() {
    co_await launch();
    while (!ended_) {
      process_pending();
      if (ended_) break;
      tw::Outcome outcome;
      {
        tw::Inputs in;
        const tw::DisableBits bits = build_wait(in);
        tw::TurnWait wait(in, bits);
        outcome = co_await wait.next();
      }
      if (outcome.source == tw::kIdle) {
        auto reaping = reap_idle();
        co_await std::move(reaping);
        continue;
      }
      handle(std::move(outcome));
      // Images are stored before their events go on, in order.
      while (!intake_.empty()) {
        AgentEvent event = std::move(intake_.front());
        intake_.pop_front();
        auto taking = take_in(std::move(event));
        co_await std::move(taking);
      }
    }
  }

 private:
  // ---- launch ----

  boost::asio::awaitable<void> launch() {
    const std::string& chat = r_.chat_id;
    const harness::Harness& h = *r_.harness;
    // Context usage belongs to the provider session; a fresh one starts without.
    if (!r_.request.resume) (void)r_.doc->clear_context_usage();

    // A warm start prepared while the person typed, unless the run is
    // cancelled first.
    if (!r_.idle_start && r_.warm) {
      auto taking = take_warm();
      co_await std::move(taking);
    }
    if (!r_.request.mcp && warm_ && warm_->prepared->mcp) {
      mcp_ = warm_->prepared->mcp;
      r_.request.mcp = mcp_->server;
    }
    // The engine's MCP server, unless the request brings its own.
    if (!r_.request.mcp && r_.mcp_wiring) {
      mcp_ = r_.mcp_wiring->quarn_mcp(chat, r_.side_chats_only, h.waits_on_background());
      if (mcp_) r_.request.mcp = mcp_->server;
    }
    // Only the servers of enabled plugins reach the agent.
    r_.request.extra_mcp = r_.plugin_mcp_servers ? r_.plugin_mcp_servers() : std::vector<proto::McpServer>{};

    // Tool calls already in the transcript: a resumed agent replays them.
    if (auto entries = r_.doc->read_entries()) {
      for (const doc::SessionMessageEntry& entry : *entries) {
        for (const doc::MessagePart& part : entry.parts) {
          if (!part.as<doc::ImagePart>()) continue;
          known_images_->insert(image_key(chat, {}, part.id));
          if (part.id.ends_with(":image")) known_tools_.insert(part.id.substr(0, part.id.size() - 6));
        }
      }
    }

    if (!r_.idle_start && !r_.request.resume && r_.sessions->take_rejected_resume_mark(chat)) {
      pending_.push_back(AgentEvent{AgentEvent::Error{
          "The provider no longer has this chat's earlier session, so this reply starts a new one"}});
    }

    if (r_.resume_note) r_.request.prompt = *r_.resume_note;
    // An agent that never saw the chat's earlier conversation gets it first.
    if (!r_.idle_start) {
      std::optional<std::optional<std::string>> session;
      if (r_.request.resume) session.emplace(*r_.request.resume);
      if (auto forked = r_.sessions->fork_history_prompt(chat, *r_.doc, r_.harness_id, r_.request.prompt,
                                                         r_.user_message_id, session)) {
        r_.request.prompt = std::move(*forked);
        prompt_forked_ = true;
        if (r_.fork_history_sent) r_.fork_history_sent->store(true, std::memory_order_release);
      }
    }
    message_id_ = r_.new_id();
    message_start_ms_ = r_.now_ms();

    if (r_.cloud_setup && r_.cloud_setup->setup_pending()) {
      auto showing = show_cloud_setup();
      co_await std::move(showing);
    }

    std::optional<harness::HarnessError> start_failure = access_failure(h);
    if (warm_ && r_.sessions->update_pending(r_.harness_id)) {
      auto discarding = discard_warm("its CLI is being updated");
      co_await std::move(discarding);
    }
    bool cancelled = false;
    if (!start_failure) {
      // The harness's update lease, held until the run ends (a warm start
      // brings its own). Cancellation wins a tie: nothing is launched then.
      if (warm_) {
        lease_ = warm_->prepared->gate;
      } else if (r_.acquire_gate) {
        auto acquiring = rt::spawn(r_.acquire_gate(r_.harness_id));
        auto acquired = acquiring.done_source();
        auto cancel = r_.cancel.source();
        const std::size_t which = co_await rt::select_biased(cancel, *acquired);
        if (which == 0) {
          cancelled = true;
          acquiring.abort();
        } else {
          auto joined = co_await acquiring.join();
          if (joined) lease_ = std::move(*joined);
        }
      }
      r_.sessions->note_turn_start(chat, r_.request.cwd);
      const auto kind = r_.harness_id.kind();
      if (kind != proto::HarnessId::Kind::Cursor && kind != proto::HarnessId::Kind::Opencode) {
        r_.request.prompt = proto::harness_prompt(r_.request.prompt, r_.harness_id);
      }
      // The agent's own calls back into the engine name the chat they come from.
      r_.request.env[std::string(kOriginEnv)] = "chat:" + chat;
      if (!cancelled && r_.wait_for_agent_logins) {
        auto waiting = r_.wait_for_agent_logins();
        std::optional<std::string> failure = co_await std::move(waiting);
        if (failure) start_failure = harness::HarnessError::other(std::move(*failure));
      }
    }
    if (!start_failure && !cancelled && r_.run_credential) {
      const std::optional<std::string> credential = r_.run_credential(chat, r_.harness_id);
      r_.sessions->set_start_credential(chat, r_.run_id, credential);
      if (warm_) {
        const char* why = nullptr;
        if (warm_->prepared->credential != credential) why = "its credential changed";
        else if (warm_->prepared->cli_identity && r_.cli_identity && *warm_->prepared->cli_identity != *r_.cli_identity)
          why = "its CLI changed";
        if (why) {
          auto discarding = discard_warm(why);
          co_await std::move(discarding);
        }
      }
    }
    if ((start_failure || cancelled || r_.cancel.is_cancelled()) && warm_) {
      auto discarding = discard_warm("the run never launched");
      co_await std::move(discarding);
    }
    lg()->debug(log::event("drive_run: prepared", {{"chat", chat}}));

    if (start_failure) {
      auto failing = start_failed(std::move(*start_failure));
      co_await std::move(failing);
      co_return;
    }
    if (cancelled || r_.cancel.is_cancelled()) {
      stream_.emplace(synthetic_stream({done_event(DoneStatus::kInterrupted)}));
    } else {
      harness::RunContext ctx;
      ctx.background = r_.background;
      ctx.cancel = r_.cancel;
      ctx.stop_turn = r_.stop_turn;
      ctx.steer = r_.steer_rx;
      ctx.ask = r_.ask;
      ctx.background_running = r_.background_running;
      ctx.agent_pid = r_.agent_pid;
      // Each launch is bound to a local before it is awaited (g++ 12 mishandles
      // co_await inside a conditional expression).
      proto::RunRequest request = r_.request;
      auto pending = r_.idle_start ? h.start_idle(std::move(request), std::move(ctx))
                     : warm_       ? h.run_warm(warm_->key, std::move(request), std::move(ctx))
                                   : h.run(std::move(request), std::move(ctx));
      std::expected<harness::EventStream, harness::HarnessError> launched = co_await std::move(pending);
      if (!launched && warm_) {
        auto discarding = discard_warm("the run never launched");
        co_await std::move(discarding);
      }
      warm_.reset();  // the agent belongs to the run now
      if (!launched) {
        auto failing = start_failed(std::move(launched.error()));
        co_await std::move(failing);
        co_return;
      }
      stream_.emplace(std::move(*launched));
      launched_ = true;
      // The reaper tells the agent's own MCP children from others.
      known_mcp_ = expected_children(r_.request);
      configured_mcp_ = rt::spawn(ask_configured_mcp(ConfiguredMcp{r_.harness, r_.request}));
    }

    r_.started->store(true, std::memory_order_release);
    // The slot's notifier wakes the loop through a watch the turn wait can hold.
    rt::spawn(relay_slot(r_.slot_notify, slot_tx_, r_.cancel));
    tick_.emplace(clock_, kTickPeriod, clock_.now() + kTickPeriod);
    if (r_.background) {
      tasks_rx_ = r_.background->watch_tasks();
      waiting_rx_ = r_.background->watch_waiting();
    }
    wake_grace_ = sessions::wake_grace();

    // Bound before it is awaited: g++ 12 may destroy temporaries of a co_await
    // expression twice.
    auto asking = rt::spawn_blocking(StopsWhenIdle{r_.harness});
    const bool stops_when_idle = co_await std::move(asking);
    idle_ = idle_intervals(chat, stops_when_idle, r_.env);

    steerable_ = h.supports_steering();
    stops_in_place_ = steerable_ && h.stops_turn_in_place();
    reports_turn_end_ = h.skips_turn_quiesce();
    self_turns_only_ = h.skips_user_turn_quiesce();
    turn_quiesce_ = turn_quiesce(reports_turn_end_, r_.env);
    self_turn_quiesce_ = self_turn_quiesce(r_.env);

    last_activity_ = clock_.now();
    if (r_.idle_start) parked_since_ = clock_.now();
  }

  // The machine's setup steps fill the run's first message until setup is
  // complete; the agent's reply then continues in the same message.
  boost::asio::awaitable<void> show_cloud_setup() {
    CloudSetup& setup = *r_.cloud_setup;
    message_id_ = r_.user_message_id + ".cloud-setup";
    std::optional<std::int64_t> shown_at;
    if (auto entries = r_.doc->read_entries()) {
      for (const doc::SessionMessageEntry& e : *entries) {
        if (e.id == message_id_) shown_at = e.created_at;
      }
    }
    if (shown_at && *shown_at > 0) message_start_ms_ = std::min(message_start_ms_, *shown_at);
    rt::WatchReceiver<std::uint64_t> changes = setup.setup_watch();
    for (;;) {
      CloudSetup::Snapshot snap = setup.setup_snapshot(message_id_, shown_at);
      parts_ = std::move(snap.parts);
      if (auto s = sessions::sync_segment(*r_.doc, segment_, message_id_, r_.device_id, message_start_ms_, parts_);
          !s) {
        lg()->warn(log::event("cloud setup steps write failed", {{"chat", r_.chat_id}, {"error", s.error().message()}}));
      }
      if (snap.complete) break;
      auto changed = changes.changed_source();
      auto cancelled = r_.cancel.source();
      const std::size_t which = co_await rt::select_biased(cancelled, changed);
      if (which != 1 || !changed.changed()) break;  // cancelled, or the runner went away
    }
    setup.mark_setup_shown();
  }

  // Auto on a harness that offers neither supervised nor auto-accept-edits
  // cannot run; any other unsupported mode passes through unchanged.
  std::optional<harness::HarnessError> access_failure(const harness::Harness& h) const {
    if (r_.request.auto_approve) return std::nullopt;
    const auto modes = h.access_modes();
    auto supports = [&](proto::AccessMode m) { return std::find(modes.begin(), modes.end(), m) != modes.end(); };
    if (supports(r_.request.access) || r_.request.access != proto::AccessMode::kAuto) return std::nullopt;
    if (supports(proto::AccessMode::kSupervised) || supports(proto::AccessMode::kAutoAcceptEdits)) return std::nullopt;
    return harness::HarnessError::protocol("This agent can't run in Auto. Choose another access mode or agent.");
  }

  // ---- the wait ----

  bool parked() const { return parked_since_.has_value(); }
  std::size_t running_subagents() const { return subagents_->running(); }
  // A subagent ran within the subagent cap: an update does not end the session.
  bool subagent_recently_active() const {
    const auto last = subagents_->last_activity();
    return subagents_->running() > 0 && last && clock_.now() - *last < idle_.subagent_cap;
  }
  std::uint64_t slot_holds() const { return r_.slot_holds->load(std::memory_order_acquire); }

  tw::DisableBits build_wait(tw::Inputs& in) {
    tw::DisableBits bits = 0;
    in.clock = &clock_;
    in.shutdown = &r_.stop_rx;
    if (stopping_ || !r_.stop_rx) bits |= tw::bit(tw::kShutdown);
    in.shutdown_grace = stop_deadline_;
    if (!stop_deadline_) bits |= tw::bit(tw::kShutdownGrace);
    in.tick = &*tick_;
    in.background_tasks = tasks_rx_ ? &tasks_rx_ : nullptr;
    in.waiting = waiting_rx_ ? &waiting_rx_ : nullptr;
    in.wake_deadline = waiting_ ? waiting_->deadline : std::nullopt;
    if (!waiting_) bits |= tw::bit(tw::kWaiting);
    if (!in.wake_deadline) bits |= tw::bit(tw::kWakeDeadline);
    in.wake = r_.wake_turn.get();
    in.activity = r_.wake.get();
    if (!(parked() && slot_holds() == 0 && !subagent_recently_active() &&
          r_.sessions->update_pending(r_.harness_id))) {
      bits |= tw::bit(tw::kRetire);
    }
    in.engine_state = &slot_rx_;
    if (!parked()) bits |= tw::bit(tw::kEngineState);
    in.idle_deadline = idle_deadline();
    if (!in.idle_deadline || slot_holds() != 0) bits |= tw::bit(tw::kIdle);
    in.side_events = inject_open_ ? &r_.inject_rx : nullptr;
    in.stream = stream_ ? &*stream_ : nullptr;
    if (commit_pending_) in.commit_deadline = commit_deadline_;
    else if (subagents_->dirty()) in.commit_deadline = next_commit();
    else bits |= tw::bit(tw::kCommit);
    in.quiesce_deadline = quiesce_deadline();
    if (!in.quiesce_deadline) bits |= tw::bit(tw::kQuiesce);
    return bits;
  }

  std::optional<TimePoint> idle_deadline() const {
    if (!parked()) return std::nullopt;
    if (idle_rearm_) return idle_rearm_;
    TimePoint base = *parked_since_;
    const ViewState view = r_.sessions->view_state(r_.chat_id);
    if (running_subagents() > 0) {
      if (auto last = subagents_->last_activity()) base = std::max(base, *last);
      return base + idle_.subagent_cap;
    }
    if (!view.viewed && view.left_at_ms > 0) {
      const auto ago = std::chrono::milliseconds(std::max<std::int64_t>(0, r_.now_ms() - view.left_at_ms));
      base = std::max(base, clock_.now() - ago);
    }
    return base + (view.viewed ? idle_.viewed : idle_.unviewed);
  }

  std::optional<TimePoint> quiesce_deadline() const {
    if (!turn_quiesce_ || parked() || stopping_ || !steerable_) return std::nullopt;
    if (!self_continued_ && self_turns_only_) return std::nullopt;
    for (const doc::MessagePart& part : parts_) {
      if (const auto* tool = part.as<doc::ToolPart>(); tool && part.id != kAcpPlanId && !tool->resolved) {
        return std::nullopt;
      }
      if (const auto* input = part.as<doc::InputPart>(); input && !input->resolved) return std::nullopt;
    }
    Millis quiet = *turn_quiesce_;
    if (self_continued_ && self_turn_quiesce_) quiet = std::min(quiet, *self_turn_quiesce_);
    return last_activity_ + quiet;
  }

  void handle(tw::Outcome o) {
    const std::string& chat = r_.chat_id;
    switch (o.source) {
      case tw::kShutdown:
        stopping_ = true;
        stop_deadline_ = clock_.now() + kStopGrace;
        break;
      case tw::kShutdownGrace:
        stop_deadline_.reset();
        prepare(done_event(DoneStatus::kInterrupted));
        break;
      case tw::kTick:
        r_.sessions->touch_session(chat);
        break;
      case tw::kWaiting:
        on_waiting_changed();
        break;
      case tw::kWakeDeadline:
        lg()->info(log::event("wait ended without a wake turn", {{"chat", chat}}));
        report_waiting();
        break;
      case tw::kBackgroundTasks:
        r_.sessions->set_background_tasks(chat, tasks_rx_.get_and_update());
        break;
      case tw::kWake:
        on_wake_turn();
        break;
      case tw::kActivity:
        if (parked()) {
          parked_since_ = clock_.now();
          idle_rearm_.reset();
        } else if (stops_in_place_ && r_.steer_stop && r_.steer_stop->load(std::memory_order_acquire)) {
          // A steer asks the turn to stop in place; the runtime stays.
          r_.stop_turn->notify_one();
        }
        break;
      case tw::kRetire:
        r_.cancel.cancel();
        end_run(SessionStatus::kIdle);
        break;
      case tw::kEngineState:
        break;
      case tw::kSideEvents:
        if (o.side_event) prepare(std::move(*o.side_event));
        else inject_open_ = false;
        break;
      case tw::kStream:
        on_stream_item(std::move(o.item));
        break;
      case tw::kCommit:
        commit();
        break;
      case tw::kQuiesce:
        quiesce();
        break;
      default:
        // The tick never stops, so a wait always has a source left.
        lg()->error(log::event("turn wait had no source left; ending the run", {{"chat", chat}}));
        end_run(SessionStatus::kErrored);
        break;
    }
  }

  void on_stream_item(std::optional<harness::EventItem> item) {
    if (item && item->has_value()) {
      release_title(**item);
      prepare(std::move(**item));
      return;
    }
    if (item) {
      const std::string error = item->error().message();
      if (parked()) {
        lg()->warn(log::event("parked session child died; ending clean", {{"chat", r_.chat_id}, {"error", error}}));
        end_run(SessionStatus::kIdle);
        return;
      }
      prepare(done_event(DoneStatus::kErrored, error));
      return;
    }
    stream_.reset();
    if (stopping_) {
      prepare(done_event(DoneStatus::kInterrupted));
    } else if (parked()) {
      end_run(SessionStatus::kIdle);
    } else {
      prepare(done_event(DoneStatus::kErrored, std::string(kStreamEndedWithoutDone)));
    }
  }

  // The titling armed at dispatch goes off on the run's first real output;
  // session and usage reports are none.
  void release_title(const AgentEvent& event) {
    if (!r_.title_armed) return;
    const bool report = std::holds_alternative<AgentEvent::SessionStarted>(event.event) ||
                        std::holds_alternative<AgentEvent::ContextUsage>(event.event) ||
                        std::holds_alternative<AgentEvent::PlanUsage>(event.event) ||
                        std::holds_alternative<AgentEvent::Usage>(event.event) ||
                        std::holds_alternative<AgentEvent::AvailableCommands>(event.event);
    if (report) return;
    std::unique_ptr<sessions::TitleAfterFirstOutput> armed = std::move(r_.title_armed);
    armed->fire();
  }

  void on_wake_turn() {
    if (!parked()) return;
    lg()->info(log::event("parked session resumed by a wake turn", {{"chat", r_.chat_id}}));
    parked_since_.reset();
    discard_waiting();
    self_continued_ = true;
    last_activity_ = clock_.now();
    begin_message();
    r_.sessions->set_status_with_completion(r_.chat_id, SessionStatus::kWorking, true, std::nullopt, std::nullopt);
  }

  // ---- the pipeline ----

  // Subagent envelopes stay around their inner event; image intake keeps
  // its own path, so preparing is queuing here.
  void prepare(AgentEvent event) {
    if (!intake_.empty() || needs_intake(event)) intake_.push_back(std::move(event));
    else pending_.push_back(std::move(event));
  }

  // Stores the images of one event (inside its subagent envelopes) and
  // queues what takes its place.
  boost::asio::awaitable<void> take_in(AgentEvent event) {
    std::vector<std::string> path;
    AgentEvent inner = unwrap(std::move(event), path);
    std::vector<AgentEvent> out;
    if (auto* result = std::get_if<AgentEvent::ToolResult>(&inner.event); result && !result->images.empty()) {
      auto storing = store_tool_result_images(r_.images, r_.chat_id, result->id, std::move(result->images));
      std::vector<std::string> stored = co_await std::move(storing);
      result->images.clear();
      result->preview_paths = std::move(stored);
      out.push_back(std::move(inner));
    } else if (result && !result->preview_paths.empty()) {
      lg()->warn(log::event("tool preview paths without stored images dropped",
                            {{"chat", r_.chat_id}, {"tool", result->id}}));
      result->preview_paths.clear();
      out.push_back(std::move(inner));
    } else if (auto* image = std::get_if<AgentEvent::GeneratedImage>(&inner.event)) {
      auto preparing = prepare_generated_image(r_.images, r_.chat_id, path, std::move(*image), known_images_);
      out = co_await std::move(preparing);
    } else {
      out.push_back(std::move(inner));
    }
    for (AgentEvent& e : out) pending_.push_back(wrap(std::move(e), path));
  }

  void process_pending() {
    while (!pending_.empty() && !ended_) {
      AgentEvent event = std::move(pending_.front());
      pending_.pop_front();
      process(std::move(event));
    }
  }

  void process(AgentEvent event) {
    const std::string& chat = r_.chat_id;
    if (std::holds_alternative<AgentEvent::Subagent>(event.event)) {
      if (subagents_->on_envelope(event, parts_, clock_.now()) && !commit_pending_ && !parts_.empty()) {
        commit_pending_ = true;
        commit_deadline_ = next_commit();
      }
      return;
    }
    r_.sessions->touch_session(chat);
    last_activity_ = clock_.now();

    if (const auto* asked = std::get_if<AgentEvent::InputRequested>(&event.event)) {
      if (!question_open(*r_.pending_answers, asked->request_id)) {
        lg()->warn(log::event(
            "dropping harness-emitted InputRequested (unknown id; the engine input bridge owns this lifecycle)",
            {{"chat", chat}, {"request", asked->request_id}}));
        return;
      }
    }
    if (const auto* usage = std::get_if<AgentEvent::ContextUsage>(&event.event)) {
      if (auto written = r_.doc->update_context_usage(usage->tokens, usage->window); !written) {
        lg()->warn(log::event("context usage write failed", {{"chat_id", chat}, {"error", written.error().message()}}));
      }
      return;
    }
    if (const auto* usage = std::get_if<AgentEvent::PlanUsage>(&event.event)) {
      // Plan figures go to the account's run environments, nowhere else.
      if (r_.record_plan_usage) {
        if (auto credential = r_.sessions->start_credential(chat, r_.run_id)) {
          r_.record_plan_usage(*credential, r_.harness_id, *usage);
        }
      }
      return;
    }

    if (parked() && !parked_event_goes_on(event)) return;

    if (const auto* reasoning = std::get_if<AgentEvent::ReasoningDelta>(&event.event); reasoning && reasoning->text.empty()) {
      return;
    }

    if (const std::string* id = tool_id_of(event); id && *id != kAcpPlanId) {
      const bool in_message = std::any_of(parts_.begin(), parts_.end(), [&](const doc::MessagePart& p) {
        return p.id == *id && p.as<doc::ToolPart>() != nullptr;
      });
      if (!in_message && known_tools_.contains(*id)) return;  // a replay of the transcript
      if (std::holds_alternative<AgentEvent::ToolCall>(event.event)) {
        known_tools_.insert(*id);
        subagents_->tool_call_seen(*id);
      }
      if (std::holds_alternative<AgentEvent::ToolCall>(event.event)) {
        if (!finished_tools_.contains(*id)) running_tools_.insert(*id);
      } else {
        finished_tools_.insert(*id);
        running_tools_.erase(*id);
      }
      tools_running_->store(static_cast<std::uint32_t>(running_tools_.size()), std::memory_order_release);
    }

    auto* done = std::get_if<AgentEvent::Done>(&event.event);
    if (done && crash_retry_due(*done)) {
      crash_retry(*done);
      return;
    }
    if (done) {
      running_tools_.clear();
      finished_tools_.clear();
      tools_running_->store(0, std::memory_order_release);
      if (done->status != DoneStatus::kCompleted && !parked() && stopping_ &&
          r_.sessions->mark_shutdown_cut(chat, r_.run_id)) {
        if (done->status == DoneStatus::kErrored && done->error) {
          lg()->info(log::event("a turn the shutdown cut off ended with an error", {{"chat", chat}, {"error", *done->error}}));
        }
        done->status = DoneStatus::kInterrupted;
        done->error = std::string(kShutdownInterruption);
      }
    }

    const bool steered = std::holds_alternative<AgentEvent::Steered>(event.event);
    self_scheduled_.observe(event, clock_.now());
    per_variant(event);
    r_.sessions->publish(chat, event);
    const bool skip_fold =
        steered || (std::holds_alternative<AgentEvent::SessionStarted>(event.event) && parts_.empty());
    if (!skip_fold) doc::fold_event_into_parts(parts_, event);

    if (done) {
      end_turn(*done);
    } else if (!parts_.empty() && !commit_pending_) {
      commit_pending_ = true;
      commit_deadline_ = next_commit();
    }
  }

  // The parked-session rules: whether an event goes on to be processed.
  bool parked_event_goes_on(const AgentEvent& event) {
    const std::string& chat = r_.chat_id;
    if (clock_.now() - *parked_since_ < kLateOutput) return true;  // late output of the turn that ended
    const auto* call = std::get_if<AgentEvent::ToolCall>(&event.event);
    const auto* delta = std::get_if<AgentEvent::TextDelta>(&event.event);
    const bool replayed_call = call && call->id != kAcpPlanId && known_tools_.contains(call->id);
    if ((call && !replayed_call) || (delta && !delta->text.empty())) {
      lg()->info(log::event("parked session resumed by self-continued agent output", {{"chat", chat}}));
      parked_since_.reset();
      discard_waiting();
      self_continued_ = true;
      // Late output already written after parking belongs to this turn: keep
      // its message rather than leave it streaming forever.
      if (parts_.empty() && !segment_) begin_message();
      r_.sessions->set_status_with_completion(chat, SessionStatus::kWorking, true, std::nullopt, std::nullopt);
      return true;
    }
    if (std::holds_alternative<AgentEvent::Steered>(event.event)) {
      parked_since_.reset();
      discard_waiting();
      r_.sessions->set_status_with_completion(chat, SessionStatus::kWorking, true, std::nullopt, std::nullopt);
      return true;
    }
    if (std::holds_alternative<AgentEvent::Done>(event.event)) {
      parked_since_.reset();
      if (waiting_) report_waiting();
      return true;
    }
    if (std::holds_alternative<AgentEvent::SessionStarted>(event.event)) return r_.idle_start && !session_started_;
    if (std::holds_alternative<AgentEvent::InputRequested>(event.event)) {
      decline_all(*r_.pending_answers);
      lg()->debug(log::event("parked session: post-turn input request auto-declined", {{"chat", chat}}));
    }
    return false;
  }

  void per_variant(const AgentEvent& event) {
    const std::string& chat = r_.chat_id;
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, AgentEvent::SessionStarted>) {
            session_started_ = true;
            r_.sessions->remember_harness_session(chat, e.session_id, r_.request.cwd, r_.harness_id);
            note_fork_history_session(e.session_id);
            if (!r_.idle_start) {
              r_.sessions->note_provider_session(*r_.doc, r_.harness_id, e.session_id, r_.request.cwd,
                                                 r_.user_message_id);
            }
            provider_session_ = std::pair{e.session_id, r_.request.cwd};
          } else if constexpr (std::is_same_v<E, AgentEvent::InputRequested>) {
            r_.sessions->set_status_with_completion(chat, SessionStatus::kAwaitingInput, false, std::nullopt,
                                                    std::nullopt);
          } else if constexpr (std::is_same_v<E, AgentEvent::InputResolved>) {
            r_.sessions->set_status_with_completion(chat, SessionStatus::kWorking, false, std::nullopt,
                                                    std::nullopt);
          } else if constexpr (std::is_same_v<E, AgentEvent::Steered>) {
            self_continued_ = false;
            if (segment_ || !parts_.empty()) {
              if (auto f = finish(doc::MessageStatus::Complete); !f) {
                lg()->warn(log::event("segment finish failed", {{"chat", chat}, {"error", f.error().message()}}));
              }
              r_.sessions->note_message(chat, sessions::folded_text(parts_));
            }
            begin_message(e.next_assistant_message_id);
            r_.sessions->set_status_with_completion(chat, SessionStatus::kWorking, true, std::nullopt, std::nullopt);
            // A steer that carried the earlier conversation: this provider
            // session has had it.
            if (auto session = r_.sessions->steer_taken_up(chat, r_.run_id)) {
              (void)r_.doc->set_fork_history_session(*session);
            }
          } else if constexpr (std::is_same_v<E, AgentEvent::Done>) {
            if (e.session_id) {
              r_.sessions->remember_harness_session(chat, *e.session_id, r_.request.cwd, r_.harness_id);
              note_fork_history_session(*e.session_id);
              provider_session_ = std::pair{*e.session_id, r_.request.cwd};
            }
          }
        },
        event.event);
  }

  // A new message: no parts, a new id (or the one the agent named).
  void begin_message(std::optional<std::string> id = std::nullopt) {
    parts_.clear();
    segment_.reset();
    commit_pending_ = false;
    message_id_ = id ? std::move(*id) : r_.new_id();
    message_start_ms_ = r_.now_ms();
  }

  // ---- commits ----

  // Closes the current message's segment with `status`.
  std::expected<void, doc::DocError> finish(doc::MessageStatus status) {
    std::optional<doc::SegmentWriter> writer = std::exchange(segment_, std::nullopt);
    return sessions::finish_segment(*r_.doc, std::move(writer), message_id_, r_.device_id, message_start_ms_, parts_,
                                    status);
  }

  // At most one commit per 120 ms: 120 ms after the last one, or now.
  TimePoint next_commit() const {
    const TimePoint now = clock_.now();
    if (!last_commit_) return now;
    return std::max(now, *last_commit_ + sessions::kCommitEvery);
  }

  void commit() {
    last_commit_ = clock_.now();
    if (commit_pending_) {
      lg()->debug(log::event("segment commit", {{"chat", r_.chat_id}}));
      if (auto s = sessions::sync_segment(*r_.doc, segment_, message_id_, r_.device_id, message_start_ms_, parts_);
          !s) {
        lg()->warn(log::event("segment sync failed", {{"chat", r_.chat_id}, {"error", s.error().message()}}));
      }
      commit_pending_ = false;
    }
    subagents_->flush();
    r_.sessions->flush_journal(r_.chat_id);
  }

  // ---- turn end, parking, quiescence ----

  void end_turn(const AgentEvent::Done& done) {
    const std::string& chat = r_.chat_id;
    decline_all(*r_.pending_answers);
    for (doc::MessagePart& part : parts_) {
      if (auto* input = part.as<doc::InputPart>(); input && !input->resolved) {
        input->answers.reset();
        input->resolved = true;
      }
    }
    if (segment_ || !parts_.empty()) {
      const auto status =
          done.status == DoneStatus::kInterrupted ? doc::MessageStatus::Aborted : doc::MessageStatus::Complete;
      if (auto f = finish(status); !f) {
        lg()->warn(log::event("final segment finish failed", {{"chat", chat}, {"error", f.error().message()}}));
      }
      commit_pending_ = false;
      r_.sessions->note_message(chat, sessions::folded_text(parts_));
    }
    if (provider_session_) {
      r_.sessions->note_provider_session(*r_.doc, r_.harness_id, provider_session_->first, provider_session_->second,
                                         std::nullopt);
    }
    const bool completed = done.status == DoneStatus::kCompleted;
    if (completed) {
      r_.sessions->clear_resume_attempts(chat);
      if (r_.titles) r_.titles->maybe_generate(chat, r_.harness_id, title_request_, r_.request.cwd);
    }
    const bool stopped_in_place = done.status == DoneStatus::kInterrupted && stops_in_place_ && !stopping_;
    if (stopped_in_place) r_.sessions->settle_steer_stop(chat, r_.run_id);

    const bool steers_pending = r_.sessions->has_pending_steers(chat, r_.run_id);
    completion_.reset();
    if (completed && !parked() && !steers_pending && !stopping_ && !r_.sessions->continues_with_sent_message(chat)) {
      completion_ = Completion{message_id_, r_.now_ms()};
    }

    // Only a launched runtime whose stream is still open and whose run is not
    // cancelled can be parked.
    const bool can_park = launched_ && stream_ && !r_.cancel.is_cancelled();
    if ((stopped_in_place || completed) && steerable_ && !stopping_ && can_park) {
      if (r_.sessions->update_pending(r_.harness_id)) {
        final_outcome_ = done.status;
        end_run(SessionStatus::kIdle);
        return;
      }
      park();
      // The agent waits on background work: its completion is told when the wait ends.
      std::vector<proto::WaitingOn> waiting_on = waiting_rx_ ? waiting_rx_.get() : std::vector<proto::WaitingOn>{};
      if (completion_ && !waiting_on.empty()) {
        waiting_ = Waiting{r_.now_ms(), std::nullopt, std::exchange(completion_, std::nullopt), done.status};
        r_.sessions->set_status_with_completion(chat, SessionStatus::kIdle, false, std::nullopt, std::nullopt);
        publish_waiting(std::move(waiting_on));
        return;
      }
      r_.sessions->set_status_with_completion(chat, steers_pending ? SessionStatus::kWorking : SessionStatus::kIdle,
                                              false, std::exchange(completion_, std::nullopt),
                                              steers_pending ? std::nullopt : std::optional(done.status));
      return;
    }
    final_outcome_ = done.status;
    end_run(done.status == DoneStatus::kErrored ? SessionStatus::kErrored : SessionStatus::kIdle);
  }

  void park() {
    begin_message();
    session_started_ = true;
    parked_since_ = clock_.now();
    idle_rearm_.reset();
    self_continued_ = false;
  }

  void quiesce() {
    const std::string& chat = r_.chat_id;
    lg()->warn(log::event(
        "turn quiesced: stream silent after completed output with no turn-end; parking (suspected missing harness Done)",
        {{"chat", chat}, {"quiet_ms", static_cast<std::int64_t>(turn_quiesce_->count())}}));
    std::optional<Completion> completion;
    if (!parts_.empty() || segment_) {
      if (!r_.sessions->has_pending_steers(chat, r_.run_id) && !r_.sessions->continues_with_sent_message(chat)) {
        completion = Completion{message_id_, r_.now_ms()};
      }
      if (auto f = finish(doc::MessageStatus::Complete); !f) {
        lg()->warn(log::event("quiesce segment finish failed", {{"chat", chat}, {"error", f.error().message()}}));
      }
      if (std::string text = sessions::folded_text(parts_); !text.empty()) r_.sessions->note_message(chat, text);
    }
    park();
    r_.sessions->set_status_with_completion(chat, SessionStatus::kIdle, false, std::move(completion),
                                            DoneStatus::kCompleted);
  }

  // The end of the run: the entry leaves the sessions state and the session
  // row gets its final status. A run ending from a parked session leaves the
  // last turn's outcome as it was.
  void end_run(SessionStatus final_status) {
    const std::string& chat = r_.chat_id;
    const bool from_parked = parked();
    subagents_->finish_all();
    r_.sessions->set_background_tasks(chat, {});
    if (std::optional<Waiting> waited = std::exchange(waiting_, std::nullopt)) {
      if (!stopping_ && !completion_) completion_ = std::move(waited->completion);
      if (!final_outcome_) final_outcome_ = waited->outcome;
      r_.sessions->set_waiting(chat, std::nullopt);
    }
    std::vector<sessions::RoutedSteer> orphans = r_.sessions->drain_routed_steers(chat, r_.run_id);
    r_.sessions->remove_run(chat, r_.run_id);
    r_.sessions->set_status_with_completion(chat, final_status, false, std::exchange(completion_, std::nullopt),
                                            from_parked ? std::nullopt : final_outcome_);
    r_.sessions->flush_journal(chat);
    hand_back_orphans(std::move(orphans));
    // Whatever of the agent still runs stops with the run.
    r_.cancel.cancel();
    stream_.reset();
    ended_ = true;
  }

  // Steers the agent never took up start as new runs: none while the engine
  // shuts down, only those routed while the run was ending when it was stopped.
  void hand_back_orphans(std::vector<sessions::RoutedSteer> orphans) {
    if (orphans.empty() || !r_.follow_ups || r_.sessions->shutting_down()) return;
    if (stopping_) std::erase_if(orphans, [](const sessions::RoutedSteer& s) { return !s.routed_while_ending; });
    if (orphans.empty()) return;
    r_.follow_ups->orphaned_steers(r_.chat_id, r_.harness_id, std::move(orphans));
  }

  // ---- waiting on background work ----

  void publish_waiting(std::vector<proto::WaitingOn> on) {
    proto::SessionWaiting w;
    w.since = base::UtcTime::from_unix_millis(waiting_->since_ms).value_or(base::UtcTime{});
    w.on = std::move(on);
    r_.sessions->set_waiting(r_.chat_id, std::move(w));
  }

  void on_waiting_changed() {
    std::vector<proto::WaitingOn> on = waiting_rx_.get_and_update();
    if (!waiting_) return;
    if (on.empty() && !waiting_->deadline) waiting_->deadline = clock_.now() + wake_grace_;
    if (!on.empty()) waiting_->deadline.reset();
    publish_waiting(std::move(on));
  }

  // The wait ended: the stored completion and outcome are told now.
  void report_waiting() {
    std::optional<Waiting> waited = std::exchange(waiting_, std::nullopt);
    if (!waited) return;
    r_.sessions->set_waiting(r_.chat_id, std::nullopt);
    r_.sessions->set_status_with_completion(r_.chat_id, SessionStatus::kIdle, false, std::move(waited->completion),
                                            waited->outcome);
  }

  // The session resumed: the stored completion is not told.
  void discard_waiting() {
    if (!std::exchange(waiting_, std::nullopt)) return;
    r_.sessions->set_waiting(r_.chat_id, std::nullopt);
  }

  void note_fork_history_session(const std::string& session_id) {
    if (prompt_forked_ && !session_id.empty()) (void)r_.doc->set_fork_history_session(session_id);
  }

  // ---- warm start ----

  boost::asio::awaitable<void> take_warm() {
    auto taking = rt::spawn(r_.warm->take(r_.chat_id, r_.harness_id));
    auto taken = taking.done_source();
    auto cancel = r_.cancel.source();
    const std::size_t which = co_await rt::select_biased(cancel, *taken);
    if (which == 0) {
      taking.abort();
      auto ending = r_.warm->end(r_.chat_id);
      co_await std::move(ending);
      co_return;
    }
    auto joined = co_await taking.join();
    if (joined && *joined) warm_ = std::move(**joined);
    if (warm_ && warm_->prepared->side_chats_only != r_.side_chats_only) {
      auto discarding = discard_warm("native subagents switched");
      co_await std::move(discarding);
    }
  }

  boost::asio::awaitable<void> discard_warm(std::string why) {
    if (!warm_) co_return;
    WarmStart taken = std::move(*warm_);
    warm_.reset();
    auto discarding = r_.warm->discard(r_.harness, std::move(taken), r_.chat_id, std::move(why));
    co_await std::move(discarding);
  }

  // ---- failures and retries ----

  boost::asio::awaitable<bool> start_failure_transient(const harness::HarnessError& error) {
    if (r_.idle_start || r_.start_attempt >= kRetryDelays.size()) co_return false;
    if (transient_kind(error)) co_return true;
    if (!permission_denied(error)) co_return false;
    // Permission denied while the agent's program is being replaced.
    bool replaced = false;
    try {
      auto asking = rt::spawn_blocking(ReplacedRecently{r_.cli_replaced_recently, r_.harness});
      replaced = co_await std::move(asking);
    } catch (const std::exception&) {
      replaced = false;
    }
    co_return replaced;
  }

  // The run failed to start: shown as the reply's error, or retried after a
  // short delay when the failure is transient.
  boost::asio::awaitable<void> start_failed(harness::HarnessError error) {
    const std::string& chat = r_.chat_id;
    ended_ = true;
    auto judging = start_failure_transient(error);
    const bool transient = co_await std::move(judging);
    const std::string text = error.message();
    if (!transient) {
      lg()->warn(log::event("run failed to start", {{"chat", chat}, {"harness", r_.harness_id.slug()}, {"error", text}}));
      parts_.push_back(doc::MessagePart{std::string(kStartFailureId), doc::ErrorPart{text}});
      if (!segment_) message_start_ms_ = r_.now_ms();
      if (auto f = finish(doc::MessageStatus::Complete); !f) {
        lg()->warn(log::event("start failure entry failed", {{"chat", chat}, {"error", f.error().message()}}));
      }
      r_.sessions->publish(chat, AgentEvent{AgentEvent::Error{text}});
      r_.sessions->publish(chat, done_event(DoneStatus::kErrored, text));
      r_.sessions->remove_run(chat, r_.run_id);
      r_.sessions->set_status_with_completion(chat, SessionStatus::kErrored, false, std::nullopt, std::nullopt);
      r_.sessions->flush_journal(chat);
      co_return;
    }

    const auto delay = kRetryDelays[r_.start_attempt];
    lg()->warn(log::event("run failed to start; retrying (transient)",
                          {{"chat", chat},
                           {"harness", r_.harness_id.slug()},
                           {"error", text},
                           {"attempt", static_cast<std::int64_t>(r_.start_attempt) + 1},
                           {"delay_ms", static_cast<std::int64_t>(delay.count())}}));
    auto waiting = retry_wait(delay);
    bool stopped = co_await std::move(waiting);
    stopped = stopped || r_.sessions->shutting_down();
    if (segment_) {
      if (auto f = finish(doc::MessageStatus::Complete); !f) {
        lg()->warn(log::event("setup entry finish failed", {{"chat", chat}, {"error", f.error().message()}}));
      }
    }
    if (!r_.sessions->owns_run(chat, r_.run_id)) co_return;  // replaced or ended meanwhile
    if (stopped) {
      const bool cut = r_.sessions->mark_shutdown_cut(chat, r_.run_id);
      r_.sessions->remove_run(chat, r_.run_id);
      r_.sessions->publish(chat, done_event(DoneStatus::kInterrupted, sessions::shutdown_interruption(cut)));
      r_.sessions->set_status_with_completion(chat, SessionStatus::kIdle, false, std::nullopt,
                                              DoneStatus::kInterrupted);
      co_return;
    }
    r_.sessions->remove_run(chat, r_.run_id);
    if (r_.revival) r_.sessions->restore_revival(chat, *r_.revival);
    if (r_.follow_ups) {
      r_.follow_ups->redispatch(chat, r_.harness_id, r_.dispatched_request, r_.user_message_id, r_.crash_retry,
                                static_cast<std::uint8_t>(r_.start_attempt + 1), r_.stop_count);
    }
  }

  // Waits out a retry delay; true when the stop signal ended it (or had
  // already been given).
  boost::asio::awaitable<bool> retry_wait(Clock::Duration delay) {
    if (!r_.stop_rx) {
      auto pause = rt::sleep_for(clock_, delay);
      co_await std::move(pause);
      co_return false;
    }
    const TimePoint deadline = clock_.now() + delay;
    for (;;) {
      if (r_.stop_rx.get()) co_return true;
      if (clock_.now() >= deadline) co_return false;
      auto timer = rt::sleep_until(clock_, deadline);
      auto sleeping = rt::spawn(std::move(timer));
      auto slept = sleeping.done_source();
      auto changed = r_.stop_rx.changed_source();
      const std::size_t which = co_await rt::select_biased(changed, *slept);
      if (which != 0) co_return false;
      sleeping.abort();
      if (!changed.changed()) {  // the stop signal's sender is gone
        auto rest = rt::sleep_until(clock_, deadline);
        co_await std::move(rest);
        co_return false;
      }
    }
  }

  // A resumed run that died before its agent session started is retried
  // once, in a fresh session when the provider lost the old one.
  bool crash_retry_due(const AgentEvent::Done& done) const {
    return r_.resume_found && !r_.idle_start && !r_.crash_retry && !session_started_ && parts_.empty() &&
           !stopping_ && done.status == DoneStatus::kErrored;
  }

  void crash_retry(const AgentEvent::Done& done) {
    const std::string& chat = r_.chat_id;
    proto::RunRequest request = r_.dispatched_request;
    if (done.error && sessions::resume_rejected(*done.error)) {
      lg()->warn(log::event("provider no longer has the resumed session; retrying once in a fresh one",
                            {{"chat", chat}}));
      r_.sessions->reject_resume(chat, r_.request.resume, r_.harness_id, r_.request.cwd);
      if (request.resume == r_.request.resume) request.resume.reset();
    } else {
      lg()->warn(log::event("run died before session start; retrying once (resume kept)", {{"chat", chat}}));
    }
    if (r_.revival) r_.sessions->restore_revival(chat, *r_.revival);
    r_.sessions->remove_run(chat, r_.run_id);
    if (r_.follow_ups) {
      r_.follow_ups->redispatch(chat, r_.harness_id, std::move(request), r_.user_message_id, true, 0, r_.stop_count);
    }
    r_.sessions->flush_journal(chat);
    r_.cancel.cancel();
    stream_.reset();
    ended_ = true;
  }

  // ---- the idle reaper ----

  void rearm_idle() {
    const ViewState view = r_.sessions->view_state(r_.chat_id);
    idle_rearm_ = clock_.now() + (view.viewed ? idle_.viewed : idle_.unviewed);
  }

  // Why the parked session is kept although idle: a scheduled wake-up or
  // cron, or a question waiting on the person.
  std::optional<std::string> reason_to_wait() {
    if (waiting_) return std::string("the agent waits on background work");
    if (auto scheduled = self_scheduled_.pending(clock_.now())) return std::string(*scheduled);
    if (r_.sessions->awaiting_input(r_.chat_id)) return std::string("a question waits on the person");
    return std::nullopt;
  }

  boost::asio::awaitable<void> reap_idle() {
    const std::string& chat = r_.chat_id;
    if (slot_holds() != 0) co_return;
    if (r_.background_running->load(std::memory_order_acquire) != 0) {
      lg()->info(log::event("idle reaper deferred: the agent reports background work", {{"chat", chat}}));
      idle_deferred_ = true;
      rearm_idle();
      co_return;
    }
    if (std::exchange(idle_deferred_, false)) {
      rearm_idle();  // one quiet interval after background work
      co_return;
    }
    if (const std::optional<std::string> why = reason_to_wait()) {
      lg()->info(log::event("idle reaper deferred", {{"chat", chat}, {"why", *why}}));
      rearm_idle();
      co_return;
    }
    const std::uint32_t pid = r_.agent_pid->load(std::memory_order_acquire);
    if (pid != 0) {
      auto checking = lingering_children(static_cast<int>(pid));
      const std::vector<std::string> lingering = co_await std::move(checking);
      if (!lingering.empty()) {
        std::string listed;
        for (const std::string& child : lingering) listed += (listed.empty() ? "" : ", ") + child;
        lg()->info(log::event("idle reaper deferred: the agent's process runs children it didn't report",
                              {{"chat", chat}, {"lingering", listed}}));
        rearm_idle();
        co_return;
      }
    }
    lg()->info(log::event("reaping idle persistent session",
                          {{"chat", chat}, {"live_subagents", static_cast<std::int64_t>(running_subagents())}}));
    if (r_.sessions->owns_run(chat, r_.run_id)) r_.cancel.cancel();
    end_run(SessionStatus::kIdle);
  }

  // The agent's children that are not its known MCP servers, on a blocking thread.
  boost::asio::awaitable<std::vector<std::string>> lingering_children(int pid) {
    if (configured_mcp_) {
      rt::JoinHandle<std::vector<proto::McpServer>> asking = std::move(*configured_mcp_);
      configured_mcp_.reset();
      auto answered = co_await asking.join();
      if (answered) {
        for (const proto::McpServer& server : *answered) known_mcp_.push_back({server.command, server.args});
      }
    }
    std::vector<std::string> lingering;
    try {
      auto checking = rt::spawn_blocking(CheckChildren{r_.children_check, pid, known_mcp_});
      lingering = co_await std::move(checking);
    } catch (const std::exception&) {
      lingering = {std::string(kChildrenCheckFailed)};
    }
    co_return lingering;
  }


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

}  // namespace

boost::asio::awaitable<void> drive_run(TurnRun run) {
  Driver driver(std::move(run));
  co_await driver.run();
}

}  // namespace quarn::engine::run
