#include "engine/run/dispatch.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <map>
#include <mutex>

#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "doc/session_doc.h"
#include "engine/core/ids.h"
#include "engine/run/driver_state.h"
#include "engine/run/engine_sessions.h"
#include "engine/run/follow_ups.h"
#include "engine/run/question.h"
#include "engine/run/turn_driver.h"
#include "engine/sessions/segments.h"
#include "proto/invocation.h"
#include "rt/mutex.h"
#include "rt/task.h"
#include "rt/time.h"

namespace quarn::engine::run {

namespace {

using core::EngineError;
using sessions::ChatMap;
using sessions::RunHandle;

const std::shared_ptr<spdlog::logger>& dispatch_log() {
  static const auto logger = log::logger("quarn::engine::run");
  return logger;
}

const std::shared_ptr<spdlog::logger>& first_word() {
  static const auto logger = log::logger("first_word");
  return logger;
}

constexpr int kEndChecks = 500;
constexpr auto kEndCheckEvery = std::chrono::milliseconds(10);

}  // namespace

std::expected<void, doc::DocError> write_user_entry(sessions::ChatDocHandle& handle, std::string_view message_id,
                                                    std::string_view prompt, std::int64_t now_ms) {
  const doc::SessionDoc& doc = handle.doc();
  for (const doc::SharedEntry& e : doc.read_entries_shared()) {
    if (e->id == message_id) return {};  // written before: a retry or a resumption
  }
  doc::SessionMessageEntry entry;
  entry.id = std::string(message_id);
  entry.role = doc::MessageRole::User;
  entry.parts.push_back(doc::MessagePart::text(std::string(message_id) + "-text", std::string(prompt)));
  entry.created_at = now_ms;
  entry.status = doc::MessageStatus::Complete;
  return doc.push_message(entry);
}

RunDriver::RunDriver(sessions::SessionsEngine engine, RunNeighbours neighbours, rt::Handle runtime)
    : state_(std::make_shared<State>(std::move(engine))) {
  state_->host = std::make_shared<EngineRunSessions>(state_->engine.shared());
  state_->n = std::move(neighbours);
  state_->runtime = std::move(runtime);
  if (!state_->n.env) state_->n.env = process_env();
  if (!state_->n.write_user_message) state_->n.write_user_message = write_user_entry;
}

const sessions::SessionsEngine& RunDriver::engine() const { return state_->engine; }

boost::asio::awaitable<RunDriver::Result> RunDriver::dispatch_with(std::string chat, proto::HarnessId harness,
                                                                   proto::RunRequest request,
                                                                   std::optional<std::string> message_id,
                                                                   bool crash_retry, std::uint8_t start_attempt,
                                                                   std::optional<std::uint64_t> expected_stop_count) {
  auto pending = dispatch_inner(std::move(chat), harness, std::move(request), std::move(message_id), crash_retry,
                                false, start_attempt, expected_stop_count);
  co_return co_await std::move(pending);
}

boost::asio::awaitable<RunDriver::Result> RunDriver::dispatch_inner(std::string chat, proto::HarnessId harness_id,
                                                                    proto::RunRequest request,
                                                                    std::optional<std::string> message_id,
                                                                    bool crash_retry, bool idle_start,
                                                                    std::uint8_t start_attempt,
                                                                    std::optional<std::uint64_t> expected_stop_count) {
  const std::shared_ptr<State> st = state_;
  sessions::Inner& inner = st->engine.inner();
  const proto::RunRequest as_received = request;  // what a retry dispatches again

  // One dispatch of a chat at a time, from the run-table look-up to the
  // insertion of the new run.
  const std::shared_ptr<rt::AsyncMutex> chat_lock = st->chat_lock(chat);
  auto locking = chat_lock->lock();
  rt::MutexGuard serial = co_await std::move(locking);

  // Working directory.
  if (st->n.resolve_chat_cwd) {
    auto cwd = st->n.resolve_chat_cwd(request.cwd, st->engine.scratch_root());
    if (!cwd) co_return std::unexpected(EngineError::other(cwd.error()));
    request.cwd = std::move(*cwd);
  }
  // Invocations the harness cannot take.
  if (auto valid = proto::validate_harness_invocations(request.prompt, harness_id); !valid) {
    co_return std::unexpected(EngineError::other(valid.error().message()));
  }
  // A resumption of an interrupted turn that the chat has moved past.
  if (message_id && inner.reviving(chat, *message_id) && st->engine.has_run(chat)) {
    inner.drop_revival(chat, *message_id);
    dispatch_log()->info(log::event("auto-resume skipped: the chat moved on", {{"chat", chat}}));
    co_return std::string();
  }
  // The chat's parked session takes the message, or is ended before a
  // fresh run starts; one that does not leave keeps the chat, and nothing
  // starts beside it.
  if (st->engine.has_run(chat)) {
    auto reusing = reuse_parked(chat, harness_id, request, message_id, idle_start);
    std::optional<Result> reused = co_await std::move(reusing);
    if (reused) co_return std::move(*reused);
  }

  // Fresh run.
  if (message_id) {
    const bool cancelled = inner.cancelled_sends.with([&](ChatMap<sessions::IdSet>& m) {
      auto it = m.find(chat);
      if (it == m.end()) return false;
      return it->second.erase(*message_id) > 0;
    });
    if (cancelled) {
      dispatch_log()->info(log::event("message cancelled by a later Stop: not dispatched", {{"chat", chat}}));
      co_return std::string();
    }
  }
  first_word()->debug(log::event("dispatch: fresh run", {{"chat", chat}}));

  std::shared_ptr<harness::Harness> harness;
  if (st->n.resolve_harness) {
    auto resolved = st->n.resolve_harness(harness_id);
    if (!resolved) co_return std::unexpected(EngineError::harness(resolved.error().message()));
    harness = std::move(*resolved);
  } else {
    const auto missing =
        harness::HarnessError::binary_not_found(std::string(proto::HarnessId::variant_name(harness_id.kind())));
    co_return std::unexpected(EngineError::harness(missing.message()));
  }

  auto handle = st->engine.doc_handle(chat);
  if (!handle) co_return std::unexpected(EngineError::other(handle.error().message()));
  std::shared_ptr<sessions::ChatDocHandle> doc_handle = std::move(*handle);

  const std::string mid = message_id ? *message_id : core::new_id();

  std::optional<sessions::Revival> revival = inner.revivals.with([&](ChatMap<sessions::Revival>& m) {
    std::optional<sessions::Revival> taken;
    auto it = m.find(chat);
    if (it != m.end() && it->second.entry_id == mid) {
      taken = std::move(it->second);
      m.erase(it);
    }
    return taken;
  });

  if (!idle_start) {
    if (!revival && !crash_retry && start_attempt == 0 && inner.journal) inner.journal->clear_resume_attempts(chat);
    inner.note_provider_switch(chat, harness_id, *doc_handle);
    if (auto written = st->n.write_user_message(*doc_handle, mid, request.prompt, core::now_ms()); !written) {
      co_return std::unexpected(EngineError(written.error()));
    }
  }

  std::optional<std::string> credential;
  if (st->n.run_credential) credential = st->n.run_credential(chat, harness_id);
  std::optional<std::string> cli_identity;
  try {
    auto reading = rt::spawn_blocking(st->runtime, ReadIdentity{harness});
    cli_identity = co_await std::move(reading);
  } catch (const std::exception&) {
    cli_identity.reset();  // the thread failed: no identity
  }
  const bool side_chats_only = inner.side_chats_only(chat, harness_id);

  bool resume_found = false;
  if (!request.resume) {
    std::optional<std::string> found = inner.resume_for(chat, request.cwd, harness_id);
    if (found && inner.resume_was_rejected(chat, *found)) found.reset();
    if (!found) {
      found = inner.own_provider_session(doc_handle->doc(), harness_id, request.cwd);
      if (found && inner.resume_was_rejected(chat, *found)) found.reset();
    }
    resume_found = found.has_value();
    request.resume = std::move(found);
  }
  if (revival && !resume_found) revival->prompt.reset();

  inner.last_requests.with([&](ChatMap<proto::RunRequest>& m) { m.insert_or_assign(chat, request); });

  auto made = sessions::make_run_handle(sessions::RuntimeConfig{harness_id, request, harness}, core::new_id(),
                                        side_chats_only);
  RunHandle run = std::move(made.first);
  sessions::RunEnds ends = std::move(made.second);
  run.start_credential = credential;
  run.cli_identity = cli_identity;
  if (harness_id.kind() == proto::HarnessId::Kind::Codex) run.voice_bridge = sessions::realtime_channel().first;

  bool moved_on = false;
  if (revival) {
    if (auto entries = doc_handle->doc().read_entries()) {
      for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
        if (it->role != doc::MessageRole::User) continue;
        moved_on = it->id != mid;
        break;
      }
    }
  }

  // The workspace host is asked before the run table's lock is taken.
  if (auto host = inner.doc_host()) {
    if (auto workspace = host->workspace(); workspace && workspace->chat_deleted(chat)) {
      dispatch_log()->info(log::event("run not started: the chat was deleted", {{"chat", chat}}));
      co_return std::string();
    }
  }

  const std::uint64_t stop_count = inner.user_stop_count(chat);
  const bool stopped = expected_stop_count && *expected_stop_count != stop_count;
  const bool shutting_down = expected_stop_count && inner.shutting_down.load(std::memory_order_acquire);

  // Shared ends for the turn driver, taken before the record moves into the table.
  TurnRun turn;
  turn.chat_id = chat;
  turn.run_id = run.run_id;
  turn.user_message_id = mid;
  turn.device_id = inner.device_id;
  turn.harness_id = harness_id;
  turn.harness = harness;
  turn.request = request;
  turn.doc = std::shared_ptr<const doc::SessionDoc>(doc_handle, &doc_handle->doc());
  turn.sessions = st->host;
  turn.idle_start = idle_start;
  turn.resume_found = resume_found;
  turn.crash_retry = crash_retry;
  turn.start_attempt = start_attempt;
  turn.side_chats_only = side_chats_only;
  if (revival) turn.resume_note = revival->prompt;
  turn.inject_rx = std::move(ends.events_rx);
  turn.stop_rx = std::move(ends.stop_rx);
  turn.cancel = run.cancel;
  turn.steer_rx = std::make_shared<rt::Receiver<harness::SteerMessage>>(std::move(ends.steer_rx));
  turn.pending_answers = run.pending_inputs;
  turn.ask = make_ask_person(run.pending_inputs, run.events_tx, st->runtime);
  turn.tools_running = run.tool_running;
  turn.started = run.turn_open;
  turn.wake = run.wake;
  turn.slot_notify = run.slot_notify;
  turn.slot_holds = run.active_work;
  turn.background = run.background_work;
  turn.background_running = run.background_held;
  turn.cloud_setup = st->n.cloud_setup;
  turn.run_credential = st->n.run_credential;
  turn.acquire_gate = st->n.acquire_gate;
  turn.wait_for_agent_logins = st->n.wait_for_agent_logins;
  turn.mcp_wiring = st->n.mcp_wiring;
  turn.plugin_mcp_servers = st->n.plugin_mcp_servers;
  turn.env = st->n.env;
  turn.record_plan_usage = st->n.record_plan_usage;
  turn.upload_tool_sidecar = st->n.upload_tool_sidecar;
  turn.images = st->n.images;
  turn.children_check = st->n.children_check;
  turn.steer_stop = run.steer_stop;
  turn.fork_history_sent = run.fork_history_sent;
  turn.agent_pid = run.agent_pid;
  turn.follow_ups = dispatch_follow_ups(*this, st);
  turn.warm = warm_starts_of(*this);
  turn.cli_identity = cli_identity;
  turn.dispatched_request = as_received;
  turn.revival = revival;
  turn.stop_count = stop_count;
  turn.titles = inner.titles();

  enum class Insert { kDone, kSkipResume, kBusy };
  const Insert inserted = inner.runs.with([&](ChatMap<RunHandle>& m) {
    const bool occupied = m.contains(chat);
    if (revival && (moved_on || occupied)) return Insert::kSkipResume;
    if (stopped || shutting_down) return Insert::kDone;  // handled below, nothing inserted
    if (occupied) return Insert::kBusy;
    m.emplace(chat, std::move(run));
    return Insert::kDone;
  });
  if (inserted == Insert::kSkipResume) {
    dispatch_log()->info(log::event("auto-resume skipped: the chat moved on", {{"chat", chat}}));
    co_return std::string();
  }
  if (stopped || shutting_down) {
    dispatch_log()->info(log::event("start retry abandoned", {{"chat", chat}, {"stopped", static_cast<bool>(stopped)}}));
    inner.abandon_retry(chat, shutting_down && !stopped);
    co_return std::string();
  }
  if (inserted == Insert::kBusy) {
    // Another run took the chat meanwhile (dispatches are serialised, so this
    // is a run started elsewhere); never start a second agent beside it.
    co_return std::unexpected(EngineError::other("the chat already has a live run"));
  }
  // The stop marker is cleared after the table's lock is released.
  if (!idle_start && inner.journal) inner.journal->clear_user_stop(chat);

  inner.set_status_with_completion(chat, idle_start ? proto::SessionStatus::kIdle : proto::SessionStatus::kWorking,
                                   true, std::nullopt, std::nullopt);
  if (!idle_start) {
    inner.note_message(chat, request.prompt);
    if (turn.titles) {
      turn.title_armed = std::make_unique<sessions::TitleAfterFirstOutput>(turn.titles, chat, harness_id,
                                                                            request.prompt, request.cwd);
    }
  }

  const std::string run_id = turn.run_id;
  rt::spawn(st->runtime, drive_run(std::move(turn)));
  co_return run_id;
}

boost::asio::awaitable<std::expected<bool, core::EngineError>> RunDriver::end_run(std::string chat) {
  const std::shared_ptr<State> st = state_;
  struct Found {
    std::string run_id;
    rt::CancellationToken cancel;
    std::shared_ptr<rt::WatchSender<bool>> stop_tx;
    std::shared_ptr<sessions::PendingInputs> pending;
    std::shared_ptr<sessions::Guarded<std::deque<sessions::RoutedSteer>>> routed;
    std::shared_ptr<std::atomic<bool>> ending;
  };
  std::optional<Found> found = st->engine.inner().runs.with([&](ChatMap<RunHandle>& m) -> std::optional<Found> {
    auto it = m.find(chat);
    if (it == m.end()) return std::nullopt;
    const RunHandle& h = it->second;
    return Found{h.run_id, h.cancel, h.stop_tx, h.pending_inputs, h.pending_steers, h.stopping};
  });
  if (!found) co_return false;

  // Set under the routed-steers lock, so a steer is either queued before the
  // run began to end or sees it ending.
  found->routed->with([&](std::deque<sessions::RoutedSteer>&) { found->ending->store(true, std::memory_order_release); });
  if (found->stop_tx && found->stop_tx->receiver_count() > 0) found->stop_tx->send(true);
  decline_all(*found->pending);
  found->cancel.cancel();

  for (int check = 0; check < kEndChecks; ++check) {
    if (!st->engine.is_live(chat, found->run_id)) co_return true;
    auto pause = rt::sleep_for(kEndCheckEvery);
    co_await std::move(pause);
  }
  if (!st->engine.is_live(chat, found->run_id)) co_return true;
  co_return std::unexpected(EngineError::other(std::string(kRunStillLive)));
}

boost::asio::awaitable<std::expected<bool, core::EngineError>> RunDriver::user_stop(std::string chat) {
  state_->engine.note_user_stop(chat);
  auto ending = end_run(std::move(chat));
  co_return co_await std::move(ending);
}

}  // namespace quarn::engine::run
