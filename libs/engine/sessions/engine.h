// SessionsEngine: this device's memory of every chat's agent runs. Per chat
// it keeps the live or parked run (`RunHandle`), the session row clients
// watch, the agent's background tasks and the shown background commands, the
// Stops a person sent, the agent's own (provider) session and what to resume,
// and it publishes every run event into the chat's journal.
//
//   auto engine = SessionsEngine::create(device_id, journal, registry);
//   engine.set_doc_host(host);
//   auto rows = engine.watch_sessions();                 // sorted rows, republished on change
//   engine.inner().set_status_with_completion("c1", SessionStatus::kWorking, true, {}, {});
//   engine.inner().publish("c1", event);                 // journal + plugin services
//   engine.turn_in_flight("c1");                         // true
//
// `SessionsEngine` is a cheap copy of a shared pointer to `Inner`, where all
// state lives. Every table has its own mutex, held only for a lookup, a
// change or a copy: never across an await, and never while a neighbour (the
// document or workspace host, the plugin services, the journal, a document)
// is called. The only nesting is `runs` then one record's `pending_steers` or
// `pending_inputs`. Queries of an unknown chat answer false, zero, none or an
// empty value; controls answer whether they were delivered.
//
// Everything here is safe from any thread, tasks included.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/value.h"
#include "base/time.h"
#include "engine/core/monotonic_clock.h"
#include "engine/sessions/engine_fwd.h"
#include "engine/sessions/neighbours.h"
#include "engine/sessions/run_journal.h"
#include "harness/background.h"
#include "harness/harness.h"
#include "proto/agent.h"
#include "proto/entities.h"
#include "rt/broadcast.h"
#include "rt/cancel.h"
#include "rt/channel.h"
#include "rt/notify.h"
#include "rt/oneshot.h"
#include "rt/task.h"
#include "rt/watch.h"

namespace quarn::engine::uploads {
class UploadsInner;
}

namespace quarn::engine::sessions {

// ----- small building blocks --------------------------------------------------

// SeededHash and ChatMap: engine_fwd.h.
using ChatSet = std::unordered_set<std::string, SeededHash, std::equal_to<>>;
using IdSet = std::set<std::string, std::less<>>;

// A value behind its own mutex. `with` runs `f` on the value under the lock.
template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  template <typename F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return f(value_);
  }
  template <typename F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mu_);
    return f(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// A cell written once: the first value stays, later ones are dropped.
template <typename T>
class SetOnce {
 public:
  // True when this call stored the value.
  bool set(T value) {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }
  [[nodiscard]] std::optional<T> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  [[nodiscard]] bool is_set() const {
    std::lock_guard lock(mu_);
    return value_.has_value();
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
};

// ----- records ------------------------------------------------------------------

using Instant = core::MonotonicClock::TimePoint;
using Answers = harness::Answers;

// The session rows of this device, sorted by chat id in byte order. Shared
// and never changed once published.
using SessionList = std::shared_ptr<const std::vector<proto::Session>>;

// The agent provider's own session of a chat. An empty id marks a session
// known to be gone.
struct HarnessSessionRef {
  std::optional<proto::HarnessId> harness;
  std::string session_id;
  std::string cwd;
  friend bool operator==(const HarnessSessionRef&, const HarnessSessionRef&) = default;
};

// A chat's automatic resumption: the interrupted user message and the text
// to send in its place when a provider session is resumed.
struct Revival {
  std::string entry_id;
  std::optional<std::string> prompt;
  friend bool operator==(const Revival&, const Revival&) = default;
};

// One background command of the engine shown on a chat.
struct ShownCommand {
  std::string command_id;
  std::string task_id;  // shown and hidden under this id
  std::string command;
  std::optional<std::string> description;
  base::UtcTime started_at;
  std::optional<std::string> device;
  friend bool operator==(const ShownCommand&, const ShownCommand&) = default;
};

struct ViewState {
  std::uint64_t viewers = 0;
  std::optional<Instant> last_left;  // when `viewers` last fell to zero
  friend bool operator==(const ViewState&, const ViewState&) = default;
};

struct RunCounts {
  std::uint64_t active = 0;          // turn in flight
  std::uint64_t awaiting_input = 0;  // row awaitingInput
  std::uint64_t background_only = 0; // background work and no turn in flight
  friend bool operator==(const RunCounts&, const RunCounts&) = default;
};

enum class Route : std::uint8_t { kReuse, kReconfigure, kRestart };

// What a chat's live agent runtime was started with.
struct RuntimeConfig {
  proto::HarnessId harness_id;
  proto::RunRequest request;
  std::shared_ptr<harness::Harness> harness;

  // How a new request meets this runtime: another harness restarts it;
  // otherwise the harness decides between reuse, reconfigure and restart.
  [[nodiscard]] Route route(const proto::HarnessId& harness_id, const proto::RunRequest& request) const;
};

// A person's steer routed to a chat's live run and not yet taken up.
// `message` keeps the person's own words (not the prompt the agent got), the
// attachments and the message id.
struct RoutedSteer {
  harness::SteerMessage message;
  std::string command_id;  // the document command that carried it, when any
  // The run request that starts the steer as a new run when its run dies
  // before taking it up; none without an earlier run request.
  std::optional<proto::RunRequest> request;
  bool with_fork_history = false;    // the prompt sent carried the earlier conversation
  bool routed_while_ending = false;  // the run was already being ended
  friend bool operator==(const RoutedSteer&, const RoutedSteer&) = default;
};

// A prewarmed agent runtime; the run driver owns what it holds.
struct WarmStart {
  std::uint64_t generation = 0;
  std::shared_ptr<void> runtime;
};

// The voice component's state, made empty with the engine and kept for its life.
struct VoiceManager {};

// The engine's end of a run's realtime voice channel. Commands and events
// travel as JSON values.
struct RealtimeHandle {
  std::shared_ptr<Guarded<std::optional<std::string>>> slot;  // the voice session's thread, when attached
  std::shared_ptr<std::atomic<bool>> active;
  rt::UnboundedSender<json::Value> commands;
  rt::BroadcastSender<json::Value> events;
};

// The receiving ends of a realtime handle, for the run driver.
struct RealtimeEnds {
  rt::Receiver<json::Value> commands;
  rt::BroadcastReceiver<json::Value> events;
};

[[nodiscard]] std::pair<RealtimeHandle, RealtimeEnds> realtime_channel(std::size_t event_capacity = 256);

// What a voice conversation gets of a run: the duplicated handle, its own
// receiver of the run's voice events and the run's work counter.
struct VoiceBridge {
  RealtimeHandle handle;
  rt::BroadcastReceiver<json::Value> events;
  std::shared_ptr<std::atomic<std::uint64_t>> active_work;
};

using PendingInputs = Guarded<std::map<std::string, rt::OneshotSender<Answers>, std::less<>>>;

// The live or parked run of one chat. The run driver makes and writes it;
// the sessions engine reads it, clears `resume_allowed` and removes it.
struct RunHandle {
  RuntimeConfig config;
  std::string run_id;
  std::optional<std::string> start_credential;
  std::optional<std::string> cli_identity;  // binary_identity of the harness's program
  // Run-wide hold count and its notifier (the turn driver's).
  std::shared_ptr<rt::Notify> slot_notify = std::make_shared<rt::Notify>();
  std::shared_ptr<std::atomic<std::uint64_t>> active_work = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Background work, made together.
  std::shared_ptr<rt::Notify> wake = std::make_shared<rt::Notify>();
  std::shared_ptr<std::atomic<std::uint32_t>> background_held = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<harness::background::BackgroundWork> background_work =
      std::make_shared<harness::background::BackgroundWork>();
  std::shared_ptr<std::atomic<std::uint32_t>> agent_pid = std::make_shared<std::atomic<std::uint32_t>>(0);

  std::shared_ptr<std::atomic<std::uint32_t>> tool_running = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<std::atomic<bool>> steer_stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> turn_open = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> fork_history_sent = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> resume_allowed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> shutdown_cut = std::make_shared<std::atomic<bool>>(false);

  rt::Sender<harness::SteerMessage> steer_tx;
  rt::CancellationToken cancel;
  std::shared_ptr<rt::WatchSender<bool>> stop_tx;
  rt::UnboundedSender<proto::AgentEvent> events_tx;  // extra events into the run's stream
  std::shared_ptr<PendingInputs> pending_inputs = std::make_shared<PendingInputs>();
  std::shared_ptr<Guarded<std::deque<RoutedSteer>>> pending_steers =
      std::make_shared<Guarded<std::deque<RoutedSteer>>>();
  std::shared_ptr<Guarded<std::vector<RoutedSteer>>> routed_steers =
      std::make_shared<Guarded<std::vector<RoutedSteer>>>();
  std::optional<RealtimeHandle> voice_bridge;

  bool steerable = false;
  bool stops_turn_in_place = false;
  bool steer_stops_tool = false;
  bool side_chats_only = false;
};

// The receiving ends that go to the run's driver.
struct RunEnds {
  rt::Receiver<harness::SteerMessage> steer_rx;
  rt::Receiver<proto::AgentEvent> events_rx;
  rt::WatchReceiver<bool> stop_rx;
};

// A record with fresh channels (steers bounded at 32, extra events
// unbounded, a stop watch at false) and flags taken from the harness:
// steerable = supports steering; stops_turn_in_place and steer_stops_tool
// asked only while the one before holds.
[[nodiscard]] std::pair<RunHandle, RunEnds> make_run_handle(RuntimeConfig config, std::string run_id,
                                                            bool side_chats_only);

class Inner;

// Who views which chat, and a counter bumped after every change.
struct Viewers {
  explicit Viewers(core::MonotonicClock& clock) : clock(&clock) {}
  Guarded<ChatMap<ViewState>> views;
  Guarded<std::optional<rt::WatchSender<std::uint64_t>>> changes;  // made on first use
  core::MonotonicClock* clock;

  // Increments the change counter (making the channel when needed).
  void bump();
  [[nodiscard]] rt::WatchReceiver<std::uint64_t> subscribe();
};

// A live view of a chat; counts as one viewer until dropped. Move-only.
class Viewer {
 public:
  Viewer(Viewer&& other) noexcept = default;
  Viewer& operator=(Viewer&&) = delete;
  Viewer(const Viewer&) = delete;
  ~Viewer();

 private:
  friend class SessionsEngine;
  Viewer(std::string chat_id, std::shared_ptr<Viewers> viewers)
      : chat_id_(std::move(chat_id)), viewers_(std::move(viewers)) {}
  std::string chat_id_;
  std::shared_ptr<Viewers> viewers_;
};

// What `await_background` found.
struct NoRun {
  friend bool operator==(NoRun, NoRun) = default;
};
using AwaitBackground = std::variant<NoRun, std::optional<harness::background::MarkResult>>;

// Display text of the shutdown cut.
inline constexpr std::string_view kShutdownInterruption = "Run interrupted by engine shutdown";

// Forward declarations of neighbours the engine only holds.
class TitleGenerator;
using UploadsInner = ::quarn::engine::uploads::UploadsInner;  // the uploads store's shared state
class McpHttpServer;

// Construction options; tests replace the clocks.
struct EngineOptions {
  const base::Clock* clock = nullptr;         // UTC time of rows and markers (system clock when null)
  core::MonotonicClock* monotonic = nullptr;  // viewer times (steady clock when null)
};

class Inner : public std::enable_shared_from_this<Inner> {
 public:
  Inner(std::string device_id, std::shared_ptr<RunJournal> journal, std::shared_ptr<HarnessRegistry> registry,
        EngineOptions options);
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;

  // ----- fixed at construction -----
  const std::string device_id;
  const std::shared_ptr<RunJournal> journal;
  const std::shared_ptr<HarnessRegistry> registry;
  const std::shared_ptr<VoiceManager> voice = std::make_shared<VoiceManager>();
  rt::Notify start_notify;
  std::array<std::atomic<std::uint8_t>, 2> start_flags{};
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> accepting{true};
  std::atomic<bool> booted{false};
  // The engine's local IPC port, 0 when none.
  std::atomic<std::uint16_t> ipc_port{0};

  // ----- wiring -----
  [[nodiscard]] std::shared_ptr<DocHost> doc_host() const;
  [[nodiscard]] std::shared_ptr<WorkspaceHost> workspace() const;
  [[nodiscard]] std::shared_ptr<Plugins> plugins() const;
  [[nodiscard]] std::shared_ptr<McpHttpServer> mcp_server() const;
  void set_mcp_server(std::shared_ptr<McpHttpServer> server);
  [[nodiscard]] std::optional<std::filesystem::path> ipc_token_file() const;
  [[nodiscard]] std::optional<std::function<void(std::string_view, std::string_view)>> turn_listener() const;
  [[nodiscard]] std::shared_ptr<TitleGenerator> titles() const;
  [[nodiscard]] std::optional<std::pair<std::shared_ptr<UploadsInner>, std::filesystem::path>> generated_images() const;
  // Installed by the session-activity projection; while set, rows are not
  // written to the workspace host from here.
  bool set_activity_sessions(std::shared_ptr<rt::WatchSender<SessionList>> sender);
  [[nodiscard]] bool activity_installed() const { return activity_sessions_.is_set(); }
  // The projection's sender, once installed.
  [[nodiscard]] std::shared_ptr<rt::WatchSender<SessionList>> activity_sessions() const {
    return activity_sessions_.get().value_or(nullptr);
  }
  // The projection's task; storing a new one detaches the old task, which keeps running.
  void set_activity_task(rt::JoinHandle<void> task);
  [[nodiscard]] std::optional<rt::JoinHandle<void>> take_activity_task();

  // ----- queries -----
  [[nodiscard]] bool awaiting_input(std::string_view chat) const;
  [[nodiscard]] bool reviving(std::string_view chat, std::string_view message_id) const;
  [[nodiscard]] std::uint64_t user_stop_count(std::string_view chat) const;
  [[nodiscard]] bool has_pending_steers(std::string_view chat, std::string_view run_id) const;
  [[nodiscard]] bool resume_was_rejected(std::string_view chat, std::string_view provider_session) const;
  [[nodiscard]] ViewState view_state(std::string_view chat) const;
  [[nodiscard]] bool side_chats_only(std::string_view chat, const proto::HarnessId& harness) const;
  [[nodiscard]] bool chat_known(std::string_view chat) const;
  void remove_run(std::string_view chat, std::string_view run_id);

  // ----- session rows -----
  // `completion` becomes lastCompletedTurn when given; `outcome` becomes
  // lastTurnOutcome (with now) when given.
  void set_status_with_completion(std::string_view chat, proto::SessionStatus status, bool new_turn,
                                  std::optional<std::string> completion,
                                  std::optional<proto::DoneStatus> outcome);
  void set_waiting(std::string_view chat, std::optional<proto::SessionWaiting> waiting);
  void touch_session(std::string_view chat);
  void set_running_subagents(std::string_view chat, std::uint32_t count);
  void set_background_tasks(std::string_view chat, std::vector<proto::BackgroundTask> tasks);
  void publish_background_tasks(std::string_view chat);

  // ----- events -----
  // Journal sequence number of the event's line, 0 when the append failed.
  std::uint64_t publish(std::string_view chat, const proto::AgentEvent& event);
  void note_message(std::string_view chat, std::string_view text);
  [[nodiscard]] bool continues_with_sent_message(std::string_view chat) const;

  // ----- provider sessions -----
  void remember_harness_session(std::string_view chat, std::string_view session_id, std::string_view cwd,
                                const proto::HarnessId& harness);
  // (harness, session id, cwd) of the chat's current provider session.
  struct KnownSession {
    std::optional<proto::HarnessId> harness;
    std::string session_id;
    std::string cwd;
    friend bool operator==(const KnownSession&, const KnownSession&) = default;
  };
  [[nodiscard]] std::optional<KnownSession> last_known_session(std::string_view chat);
  [[nodiscard]] std::optional<std::string> own_provider_session(const doc::SessionDoc& doc,
                                                                const proto::HarnessId& harness,
                                                                std::string_view cwd) const;
  void note_provider_session(const doc::SessionDoc& doc, const proto::HarnessId& harness, std::string_view session_id,
                             std::string_view cwd, std::optional<std::string_view> entry_id) const;
  void note_provider_switch(std::string_view chat, const proto::HarnessId& harness, ChatDocHandle& handle);

  // ----- resume -----
  [[nodiscard]] std::optional<std::string> resume_for(std::string_view chat, std::string_view cwd,
                                                      const proto::HarnessId& harness);
  void reject_resume(std::string_view chat, std::optional<std::string_view> session_id,
                     const proto::HarnessId& harness, std::string_view cwd);
  // The chat's pending retry mark, removed by taking it.
  bool take_retry(std::string_view chat);
  [[nodiscard]] bool retry_pending(std::string_view chat) const;
  void abandon_retry(std::string_view chat, bool shutdown_cut);
  bool mark_shutdown_cut(std::string_view chat, std::string_view run_id);
  void drop_revival(std::string_view chat, std::string_view entry_id);

  // ----- tables (each behind its own lock) -----
  Guarded<ChatMap<RunHandle>> runs;
  Guarded<ChatMap<proto::RunRequest>> last_requests;
  Guarded<ChatMap<std::vector<proto::BackgroundTask>>> background_tasks;
  Guarded<ChatMap<std::vector<ShownCommand>>> shown_commands;
  Guarded<ChatMap<Revival>> revivals;
  Guarded<ChatSet> auto_resuming;
  Guarded<ChatMap<IdSet>> cancelled_sends;
  Guarded<ChatMap<std::uint64_t>> user_stops;
  Guarded<ChatMap<HarnessSessionRef>> harness_sessions;
  Guarded<ChatMap<IdSet>> rejected_resumes;
  Guarded<ChatSet> retrying;
  Guarded<ChatMap<WarmStart>> warm_starts;
  Guarded<std::optional<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>>> warm_leases;

  [[nodiscard]] const base::Clock& clock() const { return *clock_; }
  [[nodiscard]] core::MonotonicClock& monotonic() const { return *monotonic_; }

 private:
  friend class SessionsEngine;

  // Rows sorted by chat id (byte order) under the `sessions` lock.
  struct Rows {
    std::map<std::string, proto::Session, std::less<>> rows;
    rt::WatchSender<SessionList> tx;
  };
  // Under the rows lock: republish and return the changed row's copy.
  proto::Session republish_locked(Rows& rows, const proto::Session& changed);
  // After the lock: hand the row to the workspace host unless the
  // projection writes rows itself.
  void record_row(const proto::Session& row);
  [[nodiscard]] std::optional<proto::Session> row(std::string_view chat) const;
  [[nodiscard]] std::optional<HarnessSessionRef> journal_scan(std::string_view chat) const;

  const base::Clock* clock_;
  core::MonotonicClock* monotonic_;
  std::shared_ptr<Viewers> viewers_;
  Guarded<Rows> sessions_;

  Guarded<std::shared_ptr<DocHost>> doc_host_;
  Guarded<std::shared_ptr<McpHttpServer>> mcp_server_;
  Guarded<std::optional<std::filesystem::path>> ipc_token_file_;
  SetOnce<std::shared_ptr<TitleGenerator>> titles_;
  SetOnce<std::shared_ptr<Plugins>> plugins_;
  SetOnce<std::pair<std::shared_ptr<UploadsInner>, std::filesystem::path>> generated_images_;
  SetOnce<std::function<void(std::string_view, std::string_view)>> turn_listener_;
  SetOnce<std::filesystem::path> scratch_dir_;
  SetOnce<std::shared_ptr<rt::WatchSender<SessionList>>> activity_sessions_;
  Guarded<std::optional<rt::JoinHandle<void>>> activity_task_;
};

class SessionsEngine {
 public:
  [[nodiscard]] static SessionsEngine create(std::string device_id, std::shared_ptr<RunJournal> journal,
                                             std::shared_ptr<HarnessRegistry> registry, EngineOptions options = {});

  [[nodiscard]] Inner& inner() const { return *inner_; }
  [[nodiscard]] const std::shared_ptr<Inner>& shared() const { return inner_; }

  // ----- wiring -----
  void set_doc_host(std::shared_ptr<DocHost> host);
  void clear_doc_host();
  void set_titles(std::shared_ptr<TitleGenerator> generator);
  void set_plugins(std::shared_ptr<Plugins> plugins);
  void set_generated_images(std::shared_ptr<UploadsInner> uploads, std::filesystem::path folder);
  void set_turn_listener(std::function<void(std::string_view, std::string_view)> listener);
  void set_scratch_dir(std::filesystem::path dir);
  void set_ipc_token_file(std::filesystem::path path);
  [[nodiscard]] std::expected<std::shared_ptr<ChatDocHandle>, DocHostError> doc_handle(std::string_view chat) const;
  [[nodiscard]] std::filesystem::path scratch_root() const;
  // A receiver of the sorted session rows (the current list counts as seen).
  [[nodiscard]] rt::WatchReceiver<SessionList> watch_sessions() const;
  [[nodiscard]] SessionList sessions() const;

  // ----- queries -----
  [[nodiscard]] bool has_run(std::string_view chat) const;
  [[nodiscard]] bool is_live(std::string_view chat, std::string_view run_id) const;
  [[nodiscard]] bool turn_in_flight(std::string_view chat) const;
  [[nodiscard]] std::optional<proto::Session> session_status(std::string_view chat) const;
  [[nodiscard]] std::optional<std::int64_t> turn_started_ms(std::string_view chat) const;
  [[nodiscard]] std::optional<proto::HarnessId> live_harness(std::string_view chat) const;
  [[nodiscard]] std::optional<proto::RunRequest> last_request(std::string_view chat) const;
  [[nodiscard]] bool holds_background_work(std::string_view chat) const;
  [[nodiscard]] bool live_run_update_pending(std::string_view chat) const;
  [[nodiscard]] bool live_run_steerable(std::string_view chat) const;
  [[nodiscard]] bool steers_mid_turn(const proto::HarnessId& harness) const;
  [[nodiscard]] bool steer_stops_tool(std::string_view chat) const;
  [[nodiscard]] bool defers_to_turn_end(std::string_view chat,
                                        const std::optional<std::pair<proto::HarnessId, proto::RunRequest>>& target) const;
  [[nodiscard]] bool is_current(std::string_view chat, std::uint64_t generation) const;
  [[nodiscard]] bool reviving(std::string_view chat) const;
  [[nodiscard]] std::uint64_t active_count() const;
  [[nodiscard]] bool any_active() const;
  [[nodiscard]] RunCounts run_counts() const;
  [[nodiscard]] std::uint64_t background_count() const;
  [[nodiscard]] std::vector<std::string> chats_with_work() const;

  // ----- controls -----
  [[nodiscard]] Viewer retain_viewer(std::string_view chat) const;
  // A receiver of the viewer-change counter.
  [[nodiscard]] rt::WatchReceiver<std::uint64_t> watch_viewers() const;
  bool respond_input(std::string_view chat, std::string_view request_id, const Answers& answers) const;
  bool inject_event(std::string_view chat, proto::AgentEvent event) const;
  bool stop_waiting(std::string_view chat) const;
  [[nodiscard]] AwaitBackground await_background(std::string_view chat, const std::vector<std::string>& task_ids,
                                                 bool flag) const;
  bool stop_background_task(std::string_view chat, std::string_view task_id) const;
  void note_user_stop(std::string_view chat) const;
  void cancel_sent_messages(std::string_view chat, const std::vector<std::string>& message_ids) const;
  [[nodiscard]] bool native_subagents_changed(std::string_view chat, const proto::HarnessId& harness,
                                              bool parked_side_chats_only) const;
  // The record keeps its own handle; every bridge gets its own receiver.
  [[nodiscard]] std::optional<VoiceBridge> take_voice_bridge(std::string_view chat) const;

  // ----- background tasks and shown commands -----
  void show_command(std::string_view chat, ShownCommand command) const;
  void hide_command(std::string_view chat, std::string_view task_id) const;
  [[nodiscard]] std::size_t shown_commands_on(std::string_view chat, const std::optional<std::string>& device) const;

 private:
  explicit SessionsEngine(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// ----- free helpers ---------------------------------------------------------------

// The agent's error says its provider no longer has the session.
[[nodiscard]] bool resume_rejected(std::string_view error_text);
// kShutdownInterruption when the shutdown cut the run.
[[nodiscard]] std::optional<std::string> shutdown_interruption(bool cut);
// Same directory: `recorded` empty or byte-equal, else equal once both are
// resolved by the system (links, ".", ".."); false when either cannot be.
[[nodiscard]] bool same_path(std::string_view recorded, std::string_view wanted);
// The harness's program was modified less than 60 s ago (by `now`). Blocking.
[[nodiscard]] bool cli_replaced_recently(const harness::Harness& harness,
                                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The harness's slug ("acp.<id>" for a registry agent).
[[nodiscard]] std::string harness_key(const proto::HarnessId& harness);
// The registry's display name of the harness, else its key.
[[nodiscard]] std::string harness_display_name(const HarnessRegistry& registry, const proto::HarnessId& harness);
// The journal scan: the newest provider session the chat's journal names.
[[nodiscard]] std::optional<HarnessSessionRef> journal_harness_session(RunJournal& journal, std::string_view chat);

}  // namespace quarn::engine::sessions
