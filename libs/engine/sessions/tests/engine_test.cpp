// The run table, its queries and controls, session rows, background tasks
// and event publication.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/captured_log.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"
#include "sessions_fakes.h"

namespace quarn::engine::sessions::testing {
namespace {

using proto::DoneStatus;
using proto::SessionStatus;
using ::testing::ElementsAre;

constexpr std::string_view kLogTarget = "quarn_engine::sessions";

base::UtcTime at_ms(std::int64_t ms) { return *base::UtcTime::from_unix_millis(ms); }

std::vector<std::string> ids_of(const SessionList& list) {
  std::vector<std::string> out;
  for (const auto& s : *list) out.push_back(s.chat_id);
  return out;
}

std::vector<std::string> task_ids(const proto::Session& row) {
  std::vector<std::string> out;
  for (const auto& t : row.background_tasks) out.push_back(t.id);
  return out;
}

// ----- session rows ----------------------------------------------------------------------------

class Rows : public EngineFixture {
 protected:
  void SetUp() override { wire(); }
  proto::Session row(std::string_view chat) { return engine.session_status(chat).value(); }
  std::size_t wakes() {
    std::lock_guard lock(host->ws->mu);
    return host->ws->wakes.size();
  }
  std::size_t recorded() {
    std::lock_guard lock(host->ws->mu);
    return host->ws->recorded.size();
  }
};

TEST_F(Rows, StatusChangesFollowTheStatusTable) {
  const std::int64_t t0 = clock.now_ms();
  auto& inner = engine.inner();

  // A first working with a new turn: startedAt = updatedAt = now, no outcome.
  inner.set_status_with_completion("c", SessionStatus::kWorking, true, std::nullopt, std::nullopt);
  EXPECT_EQ(row("c").started_at, at_ms(t0));
  EXPECT_EQ(row("c").updated_at, at_ms(t0));
  EXPECT_FALSE(row("c").last_turn_outcome);
  EXPECT_EQ(row("c").device_id, "dev-a");

  // awaitingInput then working without a new turn keeps the turn's start.
  clock.advance_ms(1000);
  inner.set_status_with_completion("c", SessionStatus::kAwaitingInput, false, std::nullopt, std::nullopt);
  clock.advance_ms(1000);
  inner.set_waiting("c", proto::SessionWaiting{at_ms(t0), {}});
  inner.set_status_with_completion("c", SessionStatus::kWorking, false, std::nullopt, std::nullopt);
  EXPECT_EQ(row("c").started_at, at_ms(t0));
  EXPECT_FALSE(row("c").waiting) << "any status but idle clears waiting";

  // idle with an outcome: {completed, now}, start cleared, waiting kept, completion recorded.
  clock.advance_ms(1000);
  inner.set_waiting("c", proto::SessionWaiting{at_ms(t0), {}});
  inner.set_status_with_completion("c", SessionStatus::kIdle, false, std::string("turn-1"), DoneStatus::kCompleted);
  EXPECT_EQ(row("c").last_turn_outcome, (proto::NativeTurnOutcome{DoneStatus::kCompleted, at_ms(t0 + 3000)}));
  EXPECT_FALSE(row("c").started_at);
  EXPECT_TRUE(row("c").waiting);
  EXPECT_EQ(row("c").last_completed_turn, "turn-1");

  // working without a new turn while idle starts a turn and clears the outcome.
  clock.advance_ms(1000);
  inner.set_status_with_completion("c", SessionStatus::kWorking, false, std::nullopt, std::nullopt);
  EXPECT_EQ(row("c").started_at, at_ms(t0 + 4000));
  EXPECT_FALSE(row("c").last_turn_outcome);
  EXPECT_EQ(row("c").last_completed_turn, "turn-1") << "left alone without a completion";

  // errored without an outcome: {errored, now}, woken once for two in a row.
  clock.advance_ms(1000);
  const std::size_t before = wakes();
  inner.set_status_with_completion("c", SessionStatus::kErrored, false, std::nullopt, std::nullopt);
  inner.set_status_with_completion("c", SessionStatus::kErrored, false, std::nullopt, std::nullopt);
  EXPECT_EQ(row("c").last_turn_outcome, (proto::NativeTurnOutcome{DoneStatus::kErrored, at_ms(t0 + 5000)}));
  EXPECT_FALSE(row("c").started_at);
  EXPECT_EQ(wakes(), before + 1);

  // working with an outcome on an active row keeps the start unless a new turn.
  inner.set_status_with_completion("d", SessionStatus::kWorking, true, std::nullopt, std::nullopt);
  clock.advance_ms(1000);
  inner.set_status_with_completion("d", SessionStatus::kWorking, false, std::nullopt, DoneStatus::kInterrupted);
  EXPECT_EQ(row("d").started_at, at_ms(t0 + 5000));
  EXPECT_EQ(row("d").last_turn_outcome, (proto::NativeTurnOutcome{DoneStatus::kInterrupted, at_ms(t0 + 6000)}));
}

TEST_F(Rows, NewRowsAreNeitherWokenNorStartedWithoutATurn) {
  auto& inner = engine.inner();
  inner.set_status_with_completion("a", SessionStatus::kAwaitingInput, false, std::nullopt, std::nullopt);
  inner.set_status_with_completion("e", SessionStatus::kErrored, false, std::nullopt, std::nullopt);
  EXPECT_EQ(wakes(), 0u) << "a new row's previous status is the one being set";
  inner.set_status_with_completion("a", SessionStatus::kAwaitingInput, false, std::nullopt, std::nullopt);
  EXPECT_EQ(wakes(), 0u);

  inner.set_status_with_completion("w", SessionStatus::kWorking, false, std::nullopt, std::nullopt);
  EXPECT_FALSE(row("w").started_at) << "a new working row counts as already active";

  inner.set_running_subagents("none", 3);
  inner.set_waiting("none", proto::SessionWaiting{});
  EXPECT_FALSE(engine.session_status("none"));

  // A wake that fails is logged and changes nothing else.
  quarn::testing::CapturedLog log(kLogTarget);
  host->ws->failing_wakes = true;
  inner.set_status_with_completion("a", SessionStatus::kErrored, false, std::nullopt, std::nullopt);
  EXPECT_EQ(log.with("couldn't wake a sleeping chat").size(), 1u);
  EXPECT_EQ(row("a").status, SessionStatus::kErrored);
}

TEST_F(Rows, TouchRefreshesABusyRowEveryTwentyFiveSeconds) {
  auto& inner = engine.inner();
  inner.set_status_with_completion("c", SessionStatus::kWorking, true, std::nullopt, std::nullopt);
  inner.set_status_with_completion("idle", SessionStatus::kIdle, false, std::nullopt, std::nullopt);
  const auto first = row("c").updated_at;
  const std::size_t writes = recorded();

  clock.advance_ms(24'900);
  inner.touch_session("c");
  inner.touch_session("idle");
  EXPECT_EQ(row("c").updated_at, first);
  EXPECT_EQ(recorded(), writes);

  clock.advance_ms(100);
  inner.touch_session("c");
  EXPECT_EQ(row("c").updated_at, clock.now());
  EXPECT_EQ(recorded(), writes + 1);

  // An updatedAt in the future is left alone.
  clock.set_ms(clock.now_ms() - 60'000);
  inner.touch_session("c");
  EXPECT_EQ(recorded(), writes + 1);
}

TEST_F(Rows, PublishedListIsInByteOrderAndRepublishedOnlyOnChange) {
  auto rx = engine.watch_sessions();
  auto& inner = engine.inner();
  for (std::string_view chat : {"a", "B", "c", "A"})
    inner.set_status_with_completion(chat, SessionStatus::kIdle, false, std::nullopt, std::nullopt);
  EXPECT_THAT(ids_of(rx.get_and_update()), ElementsAre("A", "B", "a", "c"));

  const proto::SessionWaiting waiting{at_ms(5), {proto::WaitingOn{"t1", proto::WaitingKind::kProcess, "npm"}}};
  inner.set_waiting("a", waiting);
  EXPECT_TRUE(rx.has_changed());
  (void)rx.get_and_update();
  inner.set_waiting("a", waiting);
  inner.set_running_subagents("a", 0);
  EXPECT_FALSE(rx.has_changed()) << "equal values are not republished";

  // Once the activity projection is installed, rows no longer reach the registry from here.
  const std::size_t writes = recorded();
  ASSERT_TRUE(inner.set_activity_sessions(std::make_shared<rt::WatchSender<SessionList>>()));
  inner.set_running_subagents("a", 2);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(recorded(), writes);
}

TEST_F(Rows, ConcurrentWritersLeaveOneSortedConsistentList) {
  auto rx = engine.watch_sessions();
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      auto& inner = engine.inner();
      for (int i = 0; i < 200; ++i) {
        const std::string chat = "c" + std::to_string((t * 7 + i) % 40);
        inner.set_status_with_completion(chat, i % 3 == 0 ? SessionStatus::kWorking : SessionStatus::kIdle, true,
                                         std::nullopt, std::nullopt);
        inner.set_running_subagents(chat, static_cast<std::uint32_t>(i % 4));
        engine.show_command(chat, ShownCommand{"cmd", "task-" + std::to_string(t), "ls", std::nullopt, {}, std::nullopt});
        engine.hide_command(chat, "task-" + std::to_string(t));
        (void)engine.turn_in_flight(chat);
        (void)engine.chats_with_work();
      }
    });
  }
  for (auto& th : threads) th.join();
  const SessionList list = rx.get();
  ASSERT_EQ(list->size(), 40u);
  EXPECT_TRUE(std::ranges::is_sorted(*list, {}, &proto::Session::chat_id));
  for (const auto& row : *list) EXPECT_EQ(engine.session_status(row.chat_id), row);
}

// ----- background tasks and shown commands -----------------------------------------------------

TEST_F(Rows, AgentTasksComeFirstThenShownCommands) {
  auto& inner = engine.inner();
  const auto task = [](std::string id) { return proto::BackgroundTask{std::move(id), "cmd", std::nullopt, {}}; };
  const auto shown = [](std::string task_id, std::string command_id, std::optional<std::string> device) {
    return ShownCommand{std::move(command_id), std::move(task_id), "npm test", "tests", {}, std::move(device)};
  };

  // Without a row the lists are kept and no row is made.
  inner.set_background_tasks("c", {task("A"), task("B")});
  engine.show_command("c", shown("X", "cmd-1", "dev-b"));
  EXPECT_FALSE(engine.session_status("c"));
  inner.set_status_with_completion("c", SessionStatus::kIdle, false, std::nullopt, std::nullopt);
  engine.show_command("c", shown("Y", "cmd-1", "dev-b"));
  EXPECT_THAT(task_ids(row("c")), ElementsAre("A", "B", "X", "Y"));
  EXPECT_EQ(engine.shown_commands_on("c", std::string("dev-b")), 2u);
  EXPECT_EQ(engine.shown_commands_on("c", std::nullopt), 0u);

  const std::size_t writes = recorded();
  inner.publish_background_tasks("c");
  engine.hide_command("c", "nope");
  EXPECT_EQ(recorded(), writes) << "unchanged sources write nothing";

  // Hiding one of two entries of one command and device removes both; the
  // same command on another device stays.
  engine.show_command("c", shown("Z", "cmd-1", std::nullopt));
  engine.hide_command("c", "Y");
  EXPECT_THAT(task_ids(row("c")), ElementsAre("A", "B", "Z"));

  inner.set_background_tasks("c", {});
  EXPECT_THAT(task_ids(row("c")), ElementsAre("Z"));
}

// ----- queries -------------------------------------------------------------------------------------

class Table : public EngineFixture {};

TEST_F(Table, CountsAndListsMixRowsAndRunRecords) {
  auto& inner = engine.inner();
  inner.set_status_with_completion("w", SessionStatus::kWorking, true, std::nullopt, std::nullopt);
  inner.set_status_with_completion("q", SessionStatus::kAwaitingInput, false, std::nullopt, std::nullopt);
  inner.set_status_with_completion("i", SessionStatus::kIdle, false, std::nullopt, std::nullopt);
  (void)add_run("w");
  (void)add_run("i");
  (void)add_run("Z");
  with_run("w", [](RunHandle& h) { h.background_held->store(1); });
  with_run("Z", [](RunHandle& h) { h.background_held->store(2); });

  EXPECT_TRUE(engine.turn_in_flight("q"));
  EXPECT_TRUE(inner.awaiting_input("q"));
  EXPECT_EQ(engine.active_count(), 2u);
  EXPECT_EQ(engine.run_counts(), (RunCounts{2, 1, 1})) << "background work beside a turn does not count";
  EXPECT_THAT(engine.chats_with_work(), ElementsAre("Z", "q", "w"));
  EXPECT_EQ(engine.live_harness("w"), HarnessId(HarnessId::Kind::ClaudeCode));
  EXPECT_FALSE(engine.live_harness("i")) << "a parked run";
  EXPECT_FALSE(engine.live_harness("q")) << "a running row without a record";
  EXPECT_EQ(engine.turn_started_ms("w"), clock.now_ms());
  EXPECT_FALSE(engine.turn_started_ms("i"));
  EXPECT_TRUE(engine.any_active());

  inner.set_status_with_completion("w", SessionStatus::kIdle, false, std::nullopt, std::nullopt);
  inner.set_status_with_completion("q", SessionStatus::kIdle, false, std::nullopt, std::nullopt);
  EXPECT_FALSE(engine.any_active());
  with_run("i", [](RunHandle& h) { h.active_work->store(1); });
  EXPECT_TRUE(engine.any_active()) << "work in hand on a parked run";

  EXPECT_FALSE(engine.is_live("w", "other"));
  inner.remove_run("w", "other");
  EXPECT_TRUE(engine.has_run("w"));
  inner.remove_run("w", "run-1");
  EXPECT_FALSE(engine.has_run("w"));

  // Unknown chats answer the empty values.
  EXPECT_FALSE(engine.holds_background_work("nobody"));
  EXPECT_EQ(inner.user_stop_count("nobody"), 0u);
  EXPECT_EQ(inner.view_state("nobody"), ViewState{});
  EXPECT_FALSE(engine.last_request("nobody"));
}

TEST_F(Table, RoutingSteeringAndDeferral) {
  auto claude = std::make_shared<FakeHarness>();
  registry->list = {HarnessDescriptor{HarnessId::Kind::ClaudeCode, "Claude Code", true, proto::SteeringMode::kTurnBoundary},
                    HarnessDescriptor{HarnessId::Kind::Codex, "Codex", true, proto::SteeringMode::kStepBoundary}};
  RuntimeConfig config{HarnessId::Kind::ClaudeCode, proto::RunRequest{}, claude};
  proto::RunRequest other_model;
  other_model.model = "m2";
  EXPECT_EQ(config.route(HarnessId::Kind::Codex, {}), Route::kRestart);
  EXPECT_EQ(config.route(HarnessId::Kind::ClaudeCode, {}), Route::kReuse);
  EXPECT_EQ(config.route(HarnessId::Kind::ClaudeCode, other_model), Route::kRestart);
  claude->reconfigures = true;
  EXPECT_EQ(config.route(HarnessId::Kind::ClaudeCode, other_model), Route::kReconfigure);
  claude->reconfigures = false;

  (void)add_run("c", "run-1", claude);
  engine.inner().set_status_with_completion("c", SessionStatus::kWorking, true, std::nullopt, std::nullopt);
  EXPECT_TRUE(engine.live_run_steerable("c"));
  EXPECT_TRUE(engine.defers_to_turn_end("c", std::nullopt)) << "turn-boundary harness";
  EXPECT_FALSE(engine.defers_to_turn_end("c", std::pair{HarnessId(HarnessId::Kind::ClaudeCode), other_model}))
      << "the target would restart the runtime";
  EXPECT_FALSE(engine.steers_mid_turn(HarnessId::Kind::ClaudeCode));
  EXPECT_TRUE(engine.steers_mid_turn(HarnessId::Kind::Codex));
  EXPECT_FALSE(engine.steers_mid_turn(HarnessId::Kind::Pi));

  EXPECT_FALSE(engine.steer_stops_tool("c"));
  with_run("c", [](RunHandle& h) {
    h.turn_open->store(true);
    h.tool_running->store(1);
  });
  EXPECT_TRUE(engine.steer_stops_tool("c"));
  with_run("c", [](RunHandle& h) {
    h.pending_inputs->with([](auto& m) { m.emplace("q1", rt::oneshot<Answers>().first); });
  });
  EXPECT_FALSE(engine.steer_stops_tool("c")) << "a question waits on the person";

  with_run("c", [](RunHandle& h) { h.steerable = false; });
  EXPECT_FALSE(engine.defers_to_turn_end("c", std::nullopt));

  registry->updating.insert("claude-code");
  EXPECT_TRUE(engine.live_run_update_pending("c"));
}

TEST_F(Table, WiringKeepsTheFirstHostAndClearsBoth) {
  auto missing = engine.doc_handle("c");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "doc host not wired into sessions engine");

  auto second = std::make_shared<FakeDocHost>();
  engine.set_doc_host(host);
  engine.set_doc_host(second);
  EXPECT_EQ(engine.inner().workspace(), host->ws);
  EXPECT_TRUE(engine.doc_handle("c"));

  engine.clear_doc_host();
  EXPECT_FALSE(engine.inner().workspace());
  EXPECT_EQ(engine.doc_handle("c").error().message(), "doc host not wired into sessions engine");

  const std::optional<std::string> saved_home =
      std::getenv("HOME") != nullptr ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
  const char* home = saved_home ? saved_home->c_str() : nullptr;
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(engine.scratch_root(), std::filesystem::path("/home/someone/.mirravel-light/scratch"));
  engine.set_scratch_dir("/tmp/s1");
  engine.set_scratch_dir("/tmp/s2");
  EXPECT_EQ(engine.scratch_root(), std::filesystem::path("/tmp/s1"));
  if (home != nullptr) {
    ::setenv("HOME", home, 1);
  } else {
    ::unsetenv("HOME");
  }
}

TEST_F(Table, ChatsAreKnownAndSideChatsDecidedThroughTheWorkspace) {
  auto& inner = engine.inner();
  const HarnessId codex = HarnessId::Kind::Codex;
  EXPECT_FALSE(inner.chat_known("c"));
  EXPECT_TRUE(inner.side_chats_only("c", codex)) << "no workspace host";
  engine.set_doc_host(host);

  host->ws->deleted.insert("gone");
  EXPECT_TRUE(inner.chat_known("gone"));
  EXPECT_FALSE(inner.chat_known("c"));
  proto::Chat child;
  child.id = "child";
  child.parent_chat_id = "root";
  host->ws->chats["child"] = child;
  proto::Chat root;
  root.id = "root";
  host->ws->chats["root"] = root;
  EXPECT_TRUE(inner.chat_known("root"));
  EXPECT_TRUE(inner.side_chats_only("root", codex));
  EXPECT_FALSE(inner.side_chats_only("child", codex));
  host->ws->unknown_parents.insert("root");
  EXPECT_FALSE(inner.side_chats_only("root", codex));
  registry->native.insert("codex");
  EXPECT_FALSE(inner.side_chats_only("c", codex));
  registry->native.clear();
  host->ws->failing_reads = true;
  EXPECT_TRUE(inner.chat_known("c")) << "a failed read counts as known";
  EXPECT_TRUE(inner.side_chats_only("c", codex));
}

// ----- controls ------------------------------------------------------------------------------------

class Controls : public EngineFixture {};

TEST_F(Controls, RespondInputDeliversOnceAndEntersTheStream) {
  auto ends = add_run("c");
  auto [tx, rx] = rt::oneshot<Answers>();
  with_run("c", [&](RunHandle& h) { h.pending_inputs->with([&](auto& m) { m.emplace("r1", std::move(tx)); }); });
  const Answers answers{proto::UserInputAnswer{"q1", {"Yes"}}};

  EXPECT_FALSE(engine.respond_input("c", "unknown", answers));
  EXPECT_TRUE(ends.events_rx.is_empty());
  EXPECT_FALSE(engine.respond_input("nobody", "r1", answers));

  EXPECT_TRUE(engine.respond_input("c", "r1", answers));
  EXPECT_EQ(rx.try_recv(), answers);
  auto event = ends.events_rx.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, (proto::AgentEvent{proto::AgentEvent::InputResolved{"r1", answers}}));
  EXPECT_FALSE(engine.respond_input("c", "r1", answers)) << "a repeat";

  // The agent stopped waiting: still true, the event still enters the stream.
  with_run("c", [&](RunHandle& h) {
    h.pending_inputs->with([&](auto& m) { m.emplace("r2", rt::oneshot<Answers>().first); });
  });
  EXPECT_TRUE(engine.respond_input("c", "r2", answers));
  EXPECT_TRUE(ends.events_rx.try_recv());

  EXPECT_FALSE(engine.inject_event("nobody", proto::AgentEvent{proto::AgentEvent::TextDelta{"x"}}));
  EXPECT_TRUE(engine.inject_event("c", proto::AgentEvent{proto::AgentEvent::TextDelta{"x"}}));
  ends.events_rx.close();
  EXPECT_FALSE(engine.inject_event("c", proto::AgentEvent{proto::AgentEvent::TextDelta{"y"}}));
}

TEST_F(Controls, ViewersCountAndRememberWhenTheLastOneLeft) {
  auto changes = engine.watch_viewers();
  std::optional<Viewer> a(engine.retain_viewer("c"));
  std::optional<Viewer> b(engine.retain_viewer("c"));
  a.reset();
  EXPECT_EQ(engine.inner().view_state("c"), (ViewState{1, std::nullopt}));
  mono.advance(std::chrono::seconds(3));
  b.reset();
  EXPECT_EQ(engine.inner().view_state("c"), (ViewState{0, mono.now()}));
  EXPECT_EQ(changes.get(), 4u);
}

TEST_F(Controls, StopsCountAndMarkOnlyTurnsInFlight) {
  auto& inner = engine.inner();
  const auto stopped = [&](std::string_view chat) { return std::filesystem::exists(journal->stop_path(chat)); };

  engine.note_user_stop("none");
  EXPECT_EQ(inner.user_stop_count("none"), 1u);
  EXPECT_FALSE(stopped("none"));

  (void)add_run("parked");
  with_run("parked", [](RunHandle& h) { h.resume_allowed->store(true); });
  engine.note_user_stop("parked");
  with_run("parked", [](RunHandle& h) { EXPECT_FALSE(h.resume_allowed->load()); });
  EXPECT_FALSE(stopped("parked"));

  (void)add_run("busy");
  inner.set_status_with_completion("busy", SessionStatus::kWorking, true, std::nullopt, std::nullopt);
  engine.note_user_stop("busy");
  engine.note_user_stop("busy");
  EXPECT_TRUE(stopped("busy"));
  EXPECT_EQ(inner.user_stop_count("busy"), 2u);

  engine.cancel_sent_messages("busy", {});
  engine.cancel_sent_messages("busy", {"m1", "m2"});
  inner.cancelled_sends.with([](const ChatMap<IdSet>& m) {
    EXPECT_EQ(m.size(), 1u);
    EXPECT_THAT(m.at("busy"), ElementsAre("m1", "m2"));
  });
}

TEST_F(Controls, BackgroundControlsReachTheRunsWork) {
  EXPECT_FALSE(engine.stop_waiting("c"));
  EXPECT_EQ(engine.await_background("c", {"t1"}, true), AwaitBackground(NoRun{}));
  (void)add_run("c");
  with_run("c", [](RunHandle& h) {
    h.background_work->set_wakes(true);
    h.background_work->set({proto::BackgroundTask{"t1", "sleep 9", std::nullopt, {}}});
  });
  auto marked = engine.await_background("c", {"t1", "t9"}, true);
  EXPECT_EQ(marked, AwaitBackground(std::optional(harness::background::MarkResult{{"t1"}, {"t9"}})));
  EXPECT_TRUE(engine.stop_waiting("c"));
  EXPECT_TRUE(engine.stop_background_task("c", "t1"));
  EXPECT_FALSE(engine.stop_background_task("c", "t9"));
}

TEST_F(Controls, NativeSubagentChangeReplacesOnlyAnIdleParkedSession) {
  const HarnessId codex = HarnessId::Kind::Codex;
  // Without a workspace host the chat takes side chats only.
  EXPECT_FALSE(engine.native_subagents_changed("c", codex, true));
  quarn::testing::CapturedLog log(kLogTarget);
  EXPECT_TRUE(engine.native_subagents_changed("c", codex, false));
  EXPECT_EQ(log.with("native subagents switched; replacing the parked session").size(), 1u);

  (void)add_run("c");
  with_run("c", [](RunHandle& h) { h.background_held->store(1); });
  EXPECT_FALSE(engine.native_subagents_changed("c", codex, false));
  with_run("c", [](RunHandle& h) { h.background_held->store(0); });
  engine.inner().set_status_with_completion("c", SessionStatus::kWorking, true, std::nullopt, std::nullopt);
  EXPECT_FALSE(engine.native_subagents_changed("c", codex, false));
}

TEST_F(Controls, EveryVoiceBridgeHearsEveryLaterEvent) {
  EXPECT_FALSE(engine.take_voice_bridge("c"));
  (void)add_run("c");
  EXPECT_FALSE(engine.take_voice_bridge("c"));
  auto [handle, voice_ends] = realtime_channel();
  auto events = handle.events;
  with_run("c", [&](RunHandle& h) { h.voice_bridge = std::move(handle); });

  auto first = engine.take_voice_bridge("c");
  auto second = engine.take_voice_bridge("c");
  ASSERT_TRUE(first && second);
  with_run("c", [](RunHandle& h) { EXPECT_TRUE(h.voice_bridge) << "the record keeps its handle"; });
  (void)events.send(json::Value("hello"));

  rt::Runtime runtime;
  for (VoiceBridge* bridge : {&*first, &*second}) {
    auto got = rt::block_on(runtime.handle(), [](VoiceBridge* b) -> boost::asio::awaitable<json::Value> {
      auto v = co_await b->events.recv();
      co_return v ? *v : json::Value();
    }(bridge));
    EXPECT_EQ(got, json::Value("hello"));
  }
  EXPECT_TRUE(first->handle.commands.send(json::Value(1)));
  EXPECT_EQ(voice_ends.commands.try_recv(), json::Value(1));
}

// ----- event publication ---------------------------------------------------------------------------

class Publish : public EngineFixture {};

TEST_F(Publish, DoneReachesTheJournalThePluginsAndClearsTheStopMarker) {
  wire();
  journal->note_user_stop("c");
  const proto::AgentEvent done{proto::AgentEvent::Done{DoneStatus::kErrored, "partial answer", "rate limited", "s1"}};
  EXPECT_EQ(engine.inner().publish("c", proto::AgentEvent{proto::AgentEvent::Error{"boom"}}), 1u);
  EXPECT_EQ(engine.inner().publish("c", done), 2u);
  EXPECT_FALSE(std::filesystem::exists(journal->stop_path("c")));
  EXPECT_THAT(plugins->calls, ElementsAre("problem c: boom", "problem c: rate limited", "reply c: partial answer"));

  auto events = journal->events_rev("c").value();
  auto newest = events.next();
  ASSERT_TRUE(newest && *newest);
  EXPECT_EQ((**newest).event, done);

  // Neither text: journal only.
  engine.inner().publish("c", proto::AgentEvent{proto::AgentEvent::Done{}});
  EXPECT_EQ(plugins->calls.size(), 3u);
}

TEST_F(Publish, ARefusedAppendIsLoggedAndAnswersZero) {
  std::filesystem::create_directories(journal->journal_path("broken"));
  quarn::testing::CapturedLog log(kLogTarget);
  EXPECT_EQ(engine.inner().publish("broken", proto::AgentEvent{proto::AgentEvent::Error{"x"}}), 0u);
  ASSERT_EQ(log.with("journal append failed").size(), 1u);
  EXPECT_THAT(log.with("journal append failed")[0], ::testing::HasSubstr("chat=broken"));

  // Without plugin services an error reaches the journal only; empty previews are dropped.
  EXPECT_EQ(engine.inner().publish("c", proto::AgentEvent{proto::AgentEvent::Error{"y"}}), 1u);
  engine.set_doc_host(host);
  engine.inner().note_message("c", "");
  engine.inner().note_message("c", "hello");
  EXPECT_EQ(host->ws->notes, (std::vector<std::pair<std::string, std::string>>{{"c", "hello"}}));
}

TEST_F(Publish, ContinuesWithASentMessage) {
  auto& inner = engine.inner();
  EXPECT_FALSE(inner.continues_with_sent_message("c")) << "no document host";
  wire();
  auto handle = host->handle("c");
  const doc::SessionDoc& d = handle->doc();
  const auto command = [](std::string id, doc::SessionCommandPayload payload) {
    return doc::SessionCommandEntry{std::move(id), std::move(payload), "dev-b", 1, std::nullopt, std::nullopt,
                                    doc::SessionCommandStatus::Pending, std::nullopt};
  };
  const auto message = [](std::string id) {
    doc::SessionMessageEntry e;
    e.id = std::move(id);
    e.parts.push_back(doc::MessagePart::text("t0", "hi"));
    return e;
  };

  ASSERT_TRUE(d.queue_command(command("cmd-1", doc::CommandRun{proto::RunRequest{}, "m1"})));
  EXPECT_TRUE(inner.continues_with_sent_message("c")) << "an empty transcript";
  ASSERT_TRUE(d.push_message(message("m0")));
  EXPECT_TRUE(inner.continues_with_sent_message("c")) << "m1 has no entry yet";
  ASSERT_TRUE(d.push_message(message("m1")));
  EXPECT_FALSE(inner.continues_with_sent_message("c")) << "written, and the queue is empty";

  ASSERT_TRUE(d.queue_command(command("cmd-2", doc::CommandSteer{"more", std::nullopt})));
  EXPECT_TRUE(inner.continues_with_sent_message("c")) << "the steer's command id stands in";
  ASSERT_TRUE(d.set_command_status("cmd-2", doc::SessionCommandStatus::Applied, std::nullopt));

  doc::QueuedMessage queued{"q1", "next", {}, false, "dev-a", 1, std::nullopt, std::nullopt};
  ASSERT_TRUE(d.push_queued(queued));
  EXPECT_FALSE(inner.continues_with_sent_message("c"));
  handle->held.insert("q1");
  EXPECT_TRUE(inner.continues_with_sent_message("c"));
  handle->paused = true;
  EXPECT_FALSE(inner.continues_with_sent_message("c")) << "paused, even though q1 is held";
  handle->paused = false;
  ASSERT_TRUE(d.set_queued_delivery_gate("q1", doc::QueueDeliveryGate{doc::GateReviewRequired{}}));
  EXPECT_FALSE(inner.continues_with_sent_message("c")) << "gated";
}

}  // namespace
}  // namespace quarn::engine::sessions::testing
