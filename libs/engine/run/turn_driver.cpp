// The turn driver's start and launch (engine/run/internal/turn_driver.h).
#include "engine/run/turn_driver.h"
#include "engine/run/internal/turn_driver.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarn::engine::run {

namespace internal {

Driver::Driver(TurnRun run) : r_(std::move(run)), clock_(rt::Handle::current().clock()) {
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

boost::asio::awaitable<void> Driver::run() {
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

// ---- launch ----

boost::asio::awaitable<void> Driver::launch() {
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

boost::asio::awaitable<void> Driver::show_cloud_setup() {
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

std::optional<harness::HarnessError> Driver::access_failure(const harness::Harness& h) const {
  if (r_.request.auto_approve) return std::nullopt;
  const auto modes = h.access_modes();
  auto supports = [&](proto::AccessMode m) { return std::find(modes.begin(), modes.end(), m) != modes.end(); };
  if (supports(r_.request.access) || r_.request.access != proto::AccessMode::kAuto) return std::nullopt;
  if (supports(proto::AccessMode::kSupervised) || supports(proto::AccessMode::kAutoAcceptEdits)) return std::nullopt;
  return harness::HarnessError::protocol("This agent can't run in Auto. Choose another access mode or agent.");
}

}  // namespace internal

boost::asio::awaitable<void> drive_run(TurnRun run) {
  internal::Driver driver(std::move(run));
  co_await driver.run();
}

}  // namespace quarn::engine::run
