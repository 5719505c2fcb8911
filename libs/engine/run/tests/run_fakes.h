// Test doubles of the run driver's tests: an in-process harness scripted by
// the test, and a sessions state that records what the driver tells it.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "doc/session_doc.h"
#include "engine/run/run_sessions.h"
#include "engine/sessions/titles.h"
#include "harness/harness.h"
#include "proto/agent_event.h"
#include "rt/cancel.h"
#include "rt/channel.h"
#include "rt/task.h"

namespace quarn::engine::run::fakes {

// A streamed piece of reply text.
inline proto::AgentEvent text(std::string t) { return proto::AgentEvent{proto::AgentEvent::TextDelta{std::move(t)}}; }
// The end of a turn.
inline proto::AgentEvent done(proto::DoneStatus status = proto::DoneStatus::kCompleted) {
  proto::AgentEvent::Done d;
  d.status = status;
  return proto::AgentEvent{d};
}
// A tool's result with two lines of output.
inline proto::AgentEvent tool_result(std::string id) {
  proto::AgentEvent::ToolResult r;
  r.id = std::move(id);
  r.output = "a\nb";
  return proto::AgentEvent{r};
}
// A shell command's tool call, as a harness reports it.
inline proto::AgentEvent exec_call(std::string id, std::string command) {
  return proto::AgentEvent{proto::AgentEvent::ToolCall{std::move(id), proto::ToolCall{proto::ToolCall::Exec{std::move(command)}}}};
}

// Polls `pred` until it holds or ten seconds pass.
inline bool eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Chat rows for automatic titles that count their reads: the row already has
// a title, so each titling task reads it once and stops there.
class TitledRows final : public sessions::TitleWorkspace {
 public:
  std::expected<std::optional<proto::Chat>, std::string> chat(std::string_view id) override {
    ++reads;
    proto::Chat row;
    row.id = std::string(id);
    row.title = "Named";
    return row;
  }
  std::expected<void, std::string> rename_chat(std::string_view, std::string_view) override { return {}; }
  std::expected<void, std::string> set_chat_branch(std::string_view, std::string_view) override { return {}; }
  std::atomic<int> reads{0};
};

// A harness whose turns the test scripts: each launch opens a stream the test
// feeds with send / fail / close; launch failures and the harness's answers
// are settable before the run starts.
class ScriptedHarness final : public harness::Harness, public std::enable_shared_from_this<ScriptedHarness> {
 public:
  proto::HarnessId harness_id = proto::HarnessId::Kind::ClaudeCode;
  bool steering = true;
  bool in_place = true;
  bool reports_turn_end = true;
  bool self_turns_only = true;
  bool waits_on_background_ = false;
  bool idle_stops = false;
  bool stops_tool = false;
  bool reconfigures = false;
  std::vector<proto::AccessMode> modes{proto::AccessMode::kSupervised, proto::AccessMode::kFullAccess};
  std::optional<harness::HarnessError> launch_error;
  // Failures of the next launches, one each, before `launch_error` applies.
  mutable std::vector<harness::HarnessError> launch_errors;

  proto::HarnessId id() const override { return harness_id; }
  std::string display_name() const override { return "Scripted"; }
  bool supports_steering() const override { return steering; }
  bool skips_turn_quiesce() const override { return reports_turn_end; }
  bool skips_user_turn_quiesce() const override { return self_turns_only; }
  bool waits_on_background() const override { return waits_on_background_; }
  bool stops_when_idle() const override { return idle_stops; }
  bool stops_turn_in_place() const override { return in_place; }
  bool steer_stops_tool() const override { return stops_tool; }
  bool reconfigures_in_place(const proto::RunRequest&, const proto::RunRequest&) const override {
    return reconfigures;
  }
  std::span<const proto::AccessMode> access_modes() const override { return modes; }
  Async<std::vector<proto::Model>> models() const override { co_return std::vector<proto::Model>{}; }

  Async<harness::EventStream> run(proto::RunRequest request, harness::RunContext context) const override {
    co_return launch(request, context);
  }
  Async<harness::EventStream> start_idle(proto::RunRequest request, harness::RunContext context) const override {
    idle_started = true;
    co_return launch(request, context);
  }

  // Warm starts: the keys prewarmed, taken and discarded, in order.
  bool warm = false;
  std::optional<harness::HarnessError> prewarm_error;
  bool supports_warm_start() const override { return warm; }
  Async<void> prewarm(std::string key, proto::RunRequest) const override {
    note("prewarm " + key);
    if (prewarm_error) co_return std::unexpected(*prewarm_error);
    co_return std::expected<void, harness::HarnessError>{};
  }
  Async<harness::EventStream> run_warm(std::string key, proto::RunRequest request,
                                       harness::RunContext context) const override {
    note("run_warm " + key);
    co_return launch(request, context);
  }
  boost::asio::awaitable<void> discard_warm(std::string key) const override {
    note("discard " + key);
    co_return;
  }
  std::vector<std::string> warm_steps() const {
    std::lock_guard lock(mu_);
    return warm_steps_;
  }

  // A real agent process: a shell that runs one child of its own.
  bool spawn_agent_process = false;
  int agent_pid() const {
    std::lock_guard lock(mu_);
    return agent_pid_;
  }
  ~ScriptedHarness() override {
    if (agent_pid_ > 0) {
      ::kill(-agent_pid_, SIGKILL);
      ::waitpid(agent_pid_, nullptr, 0);
    }
  }

  // The test's side.
  void send(proto::AgentEvent event) { sender().send(harness::EventItem(std::move(event))); }
  void fail(harness::HarnessError error) { sender().send(harness::EventItem(std::unexpected(std::move(error)))); }
  void close() {
    std::lock_guard lock(mu_);
    tx_.reset();
  }
  bool launched() const {
    std::lock_guard lock(mu_);
    return launches_ > 0;
  }
  int launches() const {
    std::lock_guard lock(mu_);
    return launches_;
  }
  // The steers the run received so far (read from its steer channel).
  std::vector<harness::SteerMessage> steers() {
    std::shared_ptr<rt::Receiver<harness::SteerMessage>> rx;
    {
      std::lock_guard lock(mu_);
      rx = context_.steer;
    }
    if (rx) {
      while (auto got = rx->try_recv()) {
        std::lock_guard lock(mu_);
        steers_.push_back(std::move(*got));
      }
    }
    std::lock_guard lock(mu_);
    return steers_;
  }
  proto::RunRequest request() const {
    std::lock_guard lock(mu_);
    return request_;
  }
  harness::RunContext context() const {
    std::lock_guard lock(mu_);
    return context_;
  }
  mutable std::atomic<bool> idle_started{false};

 private:
  std::expected<harness::EventStream, harness::HarnessError> launch(const proto::RunRequest& request,
                                                                    const harness::RunContext& context) const {
    std::lock_guard lock(mu_);
    ++launches_;
    request_ = request;
    context_ = context;
    if (spawn_agent_process && agent_pid_ == 0) {
      agent_pid_ = spawn_shell();
      if (context.agent_pid) context.agent_pid->store(static_cast<std::uint32_t>(agent_pid_));
    }
    if (!launch_errors.empty()) {
      harness::HarnessError error = launch_errors.front();
      launch_errors.erase(launch_errors.begin());
      return std::unexpected(std::move(error));
    }
    if (launch_error) return std::unexpected(*launch_error);
    auto [tx, rx] = rt::unbounded<harness::EventItem>();
    tx_.emplace(std::move(tx));
    // Like a real adapter, the turn's stream ends when the run is cancelled.
    rt::spawn(close_on_cancel(weak_from_this(), context.cancel));
    return std::move(rx);
  }
  static boost::asio::awaitable<void> close_on_cancel(std::weak_ptr<const ScriptedHarness> self,
                                                      rt::CancellationToken cancel) {
    co_await cancel.cancelled();
    if (auto h = self.lock()) const_cast<ScriptedHarness&>(*h).close();
  }
  void note(std::string step) const {
    std::lock_guard lock(mu_);
    warm_steps_.push_back(std::move(step));
  }
  // "sh -c 'sleep 60 & wait'" in a process group of its own.
  static int spawn_shell() {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const char* argv[] = {"/bin/sh", "-c", "sleep 60 & wait", nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char* const*>(argv), environ);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
  }
  rt::UnboundedSender<harness::EventItem> sender() {
    std::lock_guard lock(mu_);
    return *tx_;
  }

  mutable std::mutex mu_;
  mutable std::optional<rt::UnboundedSender<harness::EventItem>> tx_;
  mutable int launches_ = 0;
  mutable proto::RunRequest request_;
  mutable harness::RunContext context_;
  std::vector<harness::SteerMessage> steers_;
  mutable std::vector<std::string> warm_steps_;
  mutable int agent_pid_ = 0;
};

// The sessions state as the driver sees it, recording every call.
class RecordingSessions final : public RunSessions {
 public:
  struct Status {
    proto::SessionStatus status;
    bool new_turn;
    std::optional<Completion> completion;
    std::optional<proto::DoneStatus> outcome;
  };

  void publish(const std::string&, const proto::AgentEvent& event) override {
    std::lock_guard lock(mu);
    published.push_back(event);
  }
  void touch_session(const std::string&) override { ++touches; }
  void set_status_with_completion(const std::string&, proto::SessionStatus status, bool new_turn,
                                  std::optional<Completion> completion,
                                  std::optional<proto::DoneStatus> outcome) override {
    std::lock_guard lock(mu);
    statuses.push_back({status, new_turn, std::move(completion), outcome});
  }
  void set_background_tasks(const std::string&, std::vector<proto::BackgroundTask>) override {}
  void set_running_subagents(const std::string&, std::uint32_t count) override { running_subagents = count; }
  void note_message(const std::string&, const std::string& text) override {
    std::lock_guard lock(mu);
    notes.push_back(text);
  }
  void remember_harness_session(const std::string&, const std::string& session_id, const std::string&,
                                proto::HarnessId) override {
    std::lock_guard lock(mu);
    sessions_seen.push_back(session_id);
  }
  void note_provider_session(const doc::SessionDoc&, proto::HarnessId, const std::string&, const std::string&,
                             const std::optional<std::string>&) override {}
  bool has_pending_steers(const std::string&, const std::string&) override { return steers_pending.load(); }
  std::optional<std::string> steer_taken_up(const std::string&, const std::string&) override {
    if (steers_pending.load()) steers_pending = false;
    return std::nullopt;
  }
  std::vector<sessions::RoutedSteer> drain_routed_steers(const std::string&, const std::string&) override {
    std::lock_guard lock(mu);
    return std::exchange(routed, {});
  }
  void settle_steer_stop(const std::string&, const std::string&) override { ++steer_stops_settled; }
  bool continues_with_sent_message(const std::string&) override { return false; }
  bool mark_shutdown_cut(const std::string&, const std::string&) override { return shutdown_cut; }
  ViewState view_state(const std::string&) override { return ViewState{viewed, 0}; }
  void remove_run(const std::string&, const std::string& run_id) override {
    std::lock_guard lock(mu);
    removed.push_back(run_id);
  }
  void clear_resume_attempts(const std::string&) override {}
  void flush_journal(const std::string&) override { ++flushes; }
  bool update_pending(proto::HarnessId) override { return update_wanted.load(); }
  bool take_rejected_resume_mark(const std::string&) override { return std::exchange(rejected_mark, false); }
  void set_start_credential(const std::string&, const std::string&, std::optional<std::string> credential) override {
    std::lock_guard lock(mu);
    credentials.push_back(std::move(credential));
  }
  void note_turn_start(const std::string&, const std::string&) override {}
  bool shutting_down() override { return shutting_down_.load(); }
  bool owns_run(const std::string&, const std::string&) override { return !ended(); }
  void restore_revival(const std::string&, sessions::Revival) override {}
  void reject_resume(const std::string&, const std::optional<std::string>&, proto::HarnessId,
                     const std::string&) override {}
  bool awaiting_input(const std::string&) override { return awaiting.load(); }
  void set_waiting(const std::string&, std::optional<proto::SessionWaiting> w) override {
    std::lock_guard lock(mu);
    waitings.push_back(std::move(w));
  }
  std::optional<std::string> start_credential(const std::string&, const std::string&) override { return credential; }
  std::expected<std::shared_ptr<const doc::SessionDoc>, std::string> open_subagent_doc(
      const std::string& doc_id) override {
    std::lock_guard lock(mu);
    opened_docs.push_back(doc_id);
    if (fail_subagent_docs) return std::unexpected(std::string("no room"));
    auto& d = subagent_docs[doc_id];
    if (!d) d = std::make_shared<doc::SessionDoc>(doc::SessionDoc::init(doc_id).value());
    return std::shared_ptr<const doc::SessionDoc>(d);
  }
  std::optional<std::string> fork_history_prompt(const std::string&, const doc::SessionDoc&, proto::HarnessId,
                                                 const std::string&, const std::optional<std::string>&,
                                                 const std::optional<std::optional<std::string>>&) override {
    return std::nullopt;
  }

  // Snapshots for the test thread.
  std::vector<proto::AgentEvent> events() const {
    std::lock_guard lock(mu);
    return published;
  }
  std::vector<Status> status_log() const {
    std::lock_guard lock(mu);
    return statuses;
  }
  bool ended() const {
    std::lock_guard lock(mu);
    return !removed.empty();
  }
  std::optional<Status> last_status() const {
    std::lock_guard lock(mu);
    if (statuses.empty()) return std::nullopt;
    return statuses.back();
  }

  mutable std::mutex mu;
  std::vector<proto::AgentEvent> published;
  std::vector<Status> statuses;
  std::vector<std::string> notes;
  std::vector<std::string> sessions_seen;
  std::vector<std::string> removed;
  std::vector<std::optional<std::string>> credentials;
  std::atomic<int> touches{0};
  std::atomic<int> flushes{0};
  std::atomic<int> steer_stops_settled{0};
  std::atomic<bool> update_wanted{false};
  std::atomic<bool> steers_pending{false};
  bool shutdown_cut = false;
  std::atomic<bool> shutting_down_{false};
  std::atomic<bool> awaiting{false};
  std::optional<std::string> credential;
  std::vector<sessions::RoutedSteer> routed;
  std::vector<std::string> opened_docs;
  std::vector<std::optional<proto::SessionWaiting>> waitings;
  std::map<std::string, std::shared_ptr<doc::SessionDoc>> subagent_docs;
  bool fail_subagent_docs = false;
  std::atomic<std::uint32_t> running_subagents{0};
  bool viewed = false;
  bool rejected_mark = false;
};

}  // namespace quarn::engine::run::fakes
