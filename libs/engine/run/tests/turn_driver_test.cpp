// The turn driver, driven through a scripted in-process harness on a manual clock.
#include <gtest/gtest.h>

#include "base/testing/captured_log.h"
#include "doc/session_doc.h"
#include "engine/run/turn_driver.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "run_fakes.h"
#include "turn_fixture.h"

namespace quarn::engine::run {
namespace {

using proto::AgentEvent;
using proto::DoneStatus;
using proto::SessionStatus;
using fakes::eventually;
using fakes::TurnDriver;
using namespace std::chrono_literals;

AgentEvent text(std::string t) { return AgentEvent{AgentEvent::TextDelta{std::move(t)}}; }
AgentEvent done(DoneStatus status = DoneStatus::kCompleted) {
  AgentEvent::Done d;
  d.status = status;
  return AgentEvent{d};
}
AgentEvent tool_result(std::string id) {
  AgentEvent::ToolResult r;
  r.id = std::move(id);
  r.output = "a\nb";
  return AgentEvent{r};
}

// An update lease that is held up until `gate` fires; `entered` tells the test it waits.
boost::asio::awaitable<std::shared_ptr<void>> held_lease(std::shared_ptr<rt::Notify> gate,
                                                         std::shared_ptr<std::atomic<bool>> entered) {
  entered->store(true);
  co_await gate->notified();
  co_return std::make_shared<int>(1);
}
boost::asio::awaitable<std::optional<std::string>> logins_fail() {
  co_return std::optional<std::string>("Sign in to the agent first");
}

// A Cloud machine whose setup the test moves on step by step.
class StepSetup final : public CloudSetup {
 public:
  bool setup_pending() override { return true; }
  Snapshot setup_snapshot(std::string_view, std::optional<std::int64_t>) override {
    std::lock_guard lock(mu);
    Snapshot snap;
    for (int i = 0; i < steps; ++i) {
      doc::ToolPart step;
      step.call = proto::ToolCall{proto::ToolCall::Exec{"setup step " + std::to_string(i)}};
      step.resolved = true;
      snap.parts.push_back(doc::MessagePart{"setup-" + std::to_string(i), step});
    }
    snap.complete = complete;
    return snap;
  }
  rt::WatchReceiver<std::uint64_t> setup_watch() override { return tx.subscribe(); }
  void mark_setup_shown() override { shown = true; }
  void advance(bool done) {
    {
      std::lock_guard lock(mu);
      ++steps;
      complete = done;
    }
    tx.send_modify([](std::uint64_t& v) { ++v; });
  }
  std::mutex mu;
  int steps = 1;
  bool complete = false;
  std::atomic<bool> shown{false};
  rt::WatchSender<std::uint64_t> tx = rt::watch<std::uint64_t>(0).first;
};

TEST_F(TurnDriver, AScriptedTurnLeavesOneCompleteAssistantEntry) {
  harness->steering = false;  // ends the run after the turn
  start();
  const auto t0 = clock->now();
  harness->send(text("Hel"));
  harness->send(text("lo"));
  harness->send(fakes::exec_call("t1", "ls"));
  harness->send(tool_result("t1"));
  harness->send(done());
  ended();

  const auto events = sessions->events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[4].type(), "done");
  const auto all = entries();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].role, doc::MessageRole::Assistant);
  EXPECT_EQ(all[0].status, doc::MessageStatus::Complete);
  ASSERT_EQ(all[0].parts.size(), 2u);
  EXPECT_EQ(all[0].parts[0].as<doc::TextPart>()->text, "Hello");
  EXPECT_TRUE(all[0].parts[1].as<doc::ToolPart>()->resolved);
  const auto last = sessions->last_status();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, SessionStatus::kIdle);
  EXPECT_EQ(last->outcome, DoneStatus::kCompleted);
  ASSERT_TRUE(last->completion);
  EXPECT_EQ(last->completion->message_id, all[0].id);
  EXPECT_EQ(clock->now(), t0) << "no timer had to fire";
  EXPECT_TRUE(harness->context().cancel.is_cancelled()) << "the run's end stops the agent";
}

TEST_F(TurnDriver, StreamEndsAndFailuresEndTheMessageWithTheirError) {
  struct Case {
    const char* name;
    std::function<void(fakes::ScriptedHarness&)> script;
    std::string error;
  };
  const Case cases[] = {
      {"closed without done", [](auto& h) { h.send(text("partial")); h.close(); },
       "harness stream ended without Done"},
      {"stream error", [](auto& h) { h.fail(harness::HarnessError::protocol("bad line")); },
       "harness protocol error: bad line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness = std::make_shared<fakes::ScriptedHarness>();
    sessions = std::make_shared<fakes::RecordingSessions>();
    doc = std::make_shared<doc::SessionDoc>(doc::SessionDoc::init("c1").value());
    inject = rt::unbounded<AgentEvent>();
    start();
    c.script(*harness);
    ended();
    const auto all = entries();
    ASSERT_EQ(all.size(), 1u);
    const auto* err = all[0].parts.back().as<doc::ErrorPart>();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, c.error);
    EXPECT_EQ(sessions->last_status()->status, SessionStatus::kErrored);
    EXPECT_EQ(sessions->last_status()->outcome, DoneStatus::kErrored);
  }
}

TEST_F(TurnDriver, LaunchFailuresEndTheTurnAsErrored) {
  struct Case {
    const char* name;
    std::function<void(fakes::ScriptedHarness&, TurnRun&)> setup;
    std::string error;
  };
  const Case cases[] = {
      {"launch fails", [](auto& h, auto&) { h.launch_error = harness::HarnessError::binary_not_found("claude"); },
       "harness binary not found: claude"},
      {"auto refused",
       [](auto& h, auto& r) {
         h.modes = {proto::AccessMode::kFullAccess};
         r.request.access = proto::AccessMode::kAuto;
       },
       "harness protocol error: This agent can't run in Auto. Choose another access mode or agent."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness = std::make_shared<fakes::ScriptedHarness>();
    sessions = std::make_shared<fakes::RecordingSessions>();
    doc = std::make_shared<doc::SessionDoc>(doc::SessionDoc::init("c1").value());
    inject = rt::unbounded<AgentEvent>();
    quarn::testing::CapturedLog seen("quarn::engine::run");
    TurnRun run = make_run();
    c.setup(*harness, run);
    task = rt::spawn(runtime.handle(), drive_run(std::move(run)));
    ended();
    // The error, then the turn's end with it; the reply shows it as "e0".
    const auto events = sessions->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<AgentEvent::Error>(events[0].event).message, c.error);
    const auto* d = std::get_if<AgentEvent::Done>(&events[1].event);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->error, c.error);
    EXPECT_EQ(sessions->last_status()->status, SessionStatus::kErrored);
    const auto all = entries();
    ASSERT_EQ(all.size(), 1u);
    ASSERT_EQ(all[0].parts.size(), 1u);
    EXPECT_EQ(all[0].parts[0].id, "e0");
    EXPECT_EQ(all[0].parts[0].as<doc::ErrorPart>()->message, c.error);
    EXPECT_EQ(seen.with("run failed to start").size(), 1u);
  }
}

TEST_F(TurnDriver, CancelledWhileWaitingForTheUpdateLeaseLaunchesNothing) {
  auto gate = std::make_shared<rt::Notify>();
  auto entered = std::make_shared<std::atomic<bool>>(false);
  TurnRun run = make_run();
  const rt::CancellationToken cancel = run.cancel;
  run.acquire_gate = [gate, entered](proto::HarnessId) { return held_lease(gate, entered); };
  task = rt::spawn(runtime.handle(), drive_run(std::move(run)));
  ASSERT_TRUE(eventually([&] { return entered->load(); }));
  cancel.cancel();
  ended();
  EXPECT_FALSE(harness->launched());
  const auto events = sessions->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<AgentEvent::Done>(events[0].event).status, DoneStatus::kInterrupted);
  EXPECT_EQ(sessions->last_status()->outcome, DoneStatus::kInterrupted);
}

TEST_F(TurnDriver, AFailedSignInWaitIsTheStartFailure) {
  TurnRun run = make_run();
  run.wait_for_agent_logins = [] { return logins_fail(); };
  task = rt::spawn(runtime.handle(), drive_run(std::move(run)));
  ended();
  EXPECT_FALSE(harness->launched());
  const auto events = sessions->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<AgentEvent::Done>(events[1].event).error, "Sign in to the agent first");
  EXPECT_EQ(sessions->last_status()->status, SessionStatus::kErrored);
}

TEST_F(TurnDriver, CloudSetupStepsOpenTheMessageTheReplyContinues) {
  harness->steering = false;
  auto setup = std::make_shared<StepSetup>();
  TurnRun run = make_run();
  run.cloud_setup = setup;
  task = rt::spawn(runtime.handle(), drive_run(std::move(run)));
  ASSERT_TRUE(eventually([&] { return !entries().empty(); }));
  EXPECT_EQ(entries()[0].id, "u1.cloud-setup");
  EXPECT_FALSE(harness->launched()) << "the agent waits for the machine";
  setup->advance(false);
  ASSERT_TRUE(eventually([&] { return entries()[0].parts.size() == 2; }));
  setup->advance(true);
  ASSERT_TRUE(eventually([&] { return harness->launched(); }));
  EXPECT_TRUE(setup->shown);
  harness->send(text("ready"));
  harness->send(done());
  ended();
  const auto all = entries();
  ASSERT_EQ(all.size(), 1u);
  ASSERT_EQ(all[0].parts.size(), 4u);
  EXPECT_EQ(all[0].parts[3].as<doc::TextPart>()->text, "ready");
  EXPECT_EQ(all[0].status, doc::MessageStatus::Complete);
}

TEST_F(TurnDriver, AStopThenSilenceEndsTheTurnInterruptedAfterThreeSeconds) {
  start();
  harness->send(text("working"));
  published(1);
  const auto t0 = clock->now();
  stop.first.send(true);
  advance_to(t0 + 3s);
  ended();
  const auto events = sessions->events();
  const auto* d = std::get_if<AgentEvent::Done>(&events.back().event);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, DoneStatus::kInterrupted);
  EXPECT_EQ(sessions->last_status()->status, SessionStatus::kIdle);
  EXPECT_EQ(sessions->last_status()->outcome, DoneStatus::kInterrupted);
  EXPECT_EQ(entries().at(0).status, doc::MessageStatus::Aborted);
}

TEST_F(TurnDriver, ShutdownCutRewritesTheTurnsEnd) {
  sessions->shutdown_cut = true;
  start();
  harness->send(text("x"));
  published(1);
  stop.first.send(true);
  harness->send(done(DoneStatus::kErrored));
  ended();
  const auto events = sessions->events();
  const auto* d = std::get_if<AgentEvent::Done>(&events.back().event);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, DoneStatus::kInterrupted);
  EXPECT_EQ(d->error, "Run interrupted by engine shutdown");
}

TEST_F(TurnDriver, ACompletedSteerableTurnParksAndLateOutputResumesIt) {
  start();
  harness->send(text("first"));
  harness->send(done());
  published(2);
  ASSERT_TRUE(eventually([&] { return sessions->status_log().size() >= 1; }));
  auto parked = sessions->last_status();
  EXPECT_EQ(parked->status, SessionStatus::kIdle);
  EXPECT_EQ(parked->outcome, DoneStatus::kCompleted);
  ASSERT_TRUE(parked->completion);
  EXPECT_FALSE(sessions->ended());

  // Output within the first second does not resume the session.
  harness->send(text("late "));
  published(3);
  EXPECT_TRUE(log.with("parked session resumed").empty());

  clock->advance(1s);
  harness->send(text("more"));
  published(4);
  EXPECT_EQ(log.with("parked session resumed by self-continued agent output").size(), 1u);
  auto resumed = sessions->last_status();
  EXPECT_EQ(resumed->status, SessionStatus::kWorking);
  EXPECT_TRUE(resumed->new_turn);
  harness->send(done());
  published(5);
  ASSERT_TRUE(eventually([&] {
    const auto now = entries();
    return now.size() == 2 && now[1].status == doc::MessageStatus::Complete;
  }));
  const auto all = entries();
  EXPECT_NE(all[0].id, all[1].id) << "the self-continued turn is a new message";
  EXPECT_EQ(all[1].parts.at(0).as<doc::TextPart>()->text, "late more");
}

TEST_F(TurnDriver, ASteeredEventClosesTheMessageAndContinuesInTheNamedOne) {
  harness->steering = false;
  sessions->steers_pending = true;  // one steer routed into the run
  start();
  harness->send(text("before"));
  AgentEvent::Steered steered;
  steered.next_assistant_message_id = "next-1";
  harness->send(AgentEvent{steered});
  harness->send(text("after"));
  harness->send(done());
  ended();
  const auto all = entries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].status, doc::MessageStatus::Complete);
  EXPECT_EQ(all[0].parts.at(0).as<doc::TextPart>()->text, "before");
  EXPECT_EQ(all[1].id, "next-1");
  EXPECT_EQ(all[1].parts.at(0).as<doc::TextPart>()->text, "after");
  ASSERT_TRUE(sessions->last_status()->completion) << "the steer was taken up, so the turn completes";
  EXPECT_EQ(sessions->last_status()->completion->message_id, "next-1");
}

TEST_F(TurnDriver, ATurnASteerStoppedInPlaceParks) {
  start();
  harness->send(text("x"));
  harness->send(done(DoneStatus::kInterrupted));
  published(2);
  ASSERT_TRUE(eventually([&] { return !sessions->status_log().empty(); }));
  EXPECT_FALSE(sessions->ended());
  EXPECT_EQ(sessions->steer_stops_settled.load(), 1);
  const auto parked = sessions->last_status();
  EXPECT_EQ(parked->status, SessionStatus::kIdle);
  EXPECT_EQ(parked->outcome, DoneStatus::kInterrupted);
  EXPECT_FALSE(parked->completion);
  EXPECT_EQ(entries().at(0).status, doc::MessageStatus::Aborted);
}

TEST_F(TurnDriver, AnUpdatePendingAtTurnEndEndsTheRunInsteadOfParking) {
  sessions->update_wanted = true;
  start();
  harness->send(done());
  ended();
  EXPECT_EQ(sessions->last_status()->outcome, DoneStatus::kCompleted);
}

TEST_F(TurnDriver, AParkedSessionIsReapedAfterTheIdleIntervalFromTheEnvironment) {
  env["MIRRAVEL_LIGHT_SESSION_IDLE_MS"] = "+5000";
  start();
  harness->send(done());
  published(1);
  ASSERT_TRUE(eventually([&] { return !sessions->status_log().empty(); }));
  const auto t0 = clock->now();
  advance_to(t0 + 5s);
  ended();
  EXPECT_EQ(sessions->last_status()->outcome, std::nullopt) << "the parked run leaves the turn's outcome";
}

TEST_F(TurnDriver, ASilentTurnWithoutTurnEndIsQuiescedAndParked) {
  harness->reports_turn_end = false;
  harness->self_turns_only = false;
  start();
  const auto t0 = clock->now();
  harness->send(text("all done"));
  published(1);
  advance_to(t0 + 120s);
  ASSERT_TRUE(eventually([&] { return !sessions->status_log().empty(); }));
  EXPECT_EQ(log.with("turn quiesced: stream silent after completed output with no turn-end; parking "
                     "(suspected missing harness Done)")
                .size(),
            1u);
  const auto last = sessions->last_status();
  EXPECT_EQ(last->status, SessionStatus::kIdle);
  EXPECT_EQ(last->outcome, DoneStatus::kCompleted);
  ASSERT_TRUE(last->completion);
  EXPECT_FALSE(sessions->ended());
  EXPECT_EQ(entries().at(0).status, doc::MessageStatus::Complete);
}

TEST_F(TurnDriver, ContextUsageChangesOnlyTheDocument) {
  harness->steering = false;
  start();
  harness->send(AgentEvent{AgentEvent::ContextUsage{1200, 200000}});
  harness->send(text("hi"));
  harness->send(done());
  ended();
  for (const AgentEvent& e : sessions->events()) EXPECT_NE(e.type(), "contextUsage");
  ASSERT_TRUE(doc->context_usage().has_value());
  EXPECT_EQ(doc->context_usage()->tokens, 1200u);
  EXPECT_EQ(entries().at(0).parts.size(), 1u);
}

TEST_F(TurnDriver, ReplayedToolCallsAreDroppedButResultsOfTheCurrentMessageKept) {
  // The transcript already shows tool t-old's image: a resumed agent replays it.
  doc::SessionMessageEntry earlier;
  earlier.id = "e0";
  earlier.role = doc::MessageRole::Assistant;
  earlier.parts.push_back(doc::MessagePart{"t-old:image", doc::ImagePart{"/p.png", "p.png", "image/png"}});
  ASSERT_TRUE(doc->push_message(earlier).has_value());
  harness->steering = false;
  start();
  harness->send(fakes::exec_call("t-old", "ls"));
  harness->send(tool_result("t-old"));
  harness->send(fakes::exec_call("t-new", "ls"));
  harness->send(tool_result("t-new"));
  harness->send(done());
  ended();
  const auto events = sessions->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<AgentEvent::ToolCall>(events[0].event).id, "t-new");
}

TEST_F(TurnDriver, QuestionsTravelThroughTheInjectChannelAndCloseAtTurnEnd) {
  harness->steering = false;
  start();
  auto rx = harness->context().ask({proto::UserInputQuestion{}});
  published(1);
  EXPECT_EQ(sessions->events()[0].type(), "inputRequested");
  EXPECT_EQ(sessions->last_status()->status, SessionStatus::kAwaitingInput);
  // An input request the engine did not make is dropped.
  harness->send(AgentEvent{AgentEvent::InputRequested{"stranger", {}}});
  harness->send(done());
  ended();
  EXPECT_EQ(log.with("dropping harness-emitted InputRequested").size(), 1u);
  auto answers = rt::block_on(runtime.handle(), rx.recv());
  ASSERT_TRUE(answers.has_value());
  EXPECT_TRUE(answers->empty()) << "the turn's end declines open questions";
  const auto* input = entries().at(0).parts.at(0).as<doc::InputPart>();
  ASSERT_TRUE(input);
  EXPECT_TRUE(input->resolved);
}

TEST_F(TurnDriver, CommitsAreSpacedByAtLeast120Milliseconds) {
  start();
  const auto t0 = clock->now();
  // 100 deltas over 50 ms of the clock.
  for (int i = 0; i < 100; ++i) {
    harness->send(text("x"));
    if (i % 10 == 9) {
      published(static_cast<std::size_t>(i + 1));
      clock->advance(5ms);
    }
  }
  published(100);
  ASSERT_TRUE(eventually([&] { return clock->now() - t0 == 50ms; }));
  // Let the driver settle: the first commit may have happened, no second one.
  ASSERT_TRUE(eventually([&] { return log.with("segment commit").size() >= 1; }));
  EXPECT_EQ(log.with("segment commit").size(), 1u);
  advance_to(t0 + 170ms);
  ASSERT_TRUE(eventually([&] { return log.with("segment commit").size() >= 2; }));
  EXPECT_LE(log.with("segment commit").size(), 2u);
}

TEST_F(TurnDriver, TheMcpEntryOnlyPluginServersAndTheOriginReachTheAgent) {
  TurnRun run = make_run();
  auto wiring = std::make_shared<AgentMcpWiring>("dev-1", [] { return std::optional<std::string>("/bin/m"); });
  wiring->set_ipc_port(9000);
  run.mcp_wiring = wiring;
  run.request.extra_mcp = {proto::McpServer{"own", "x", {}, {}, std::nullopt}};
  run.plugin_mcp_servers = [] { return std::vector<proto::McpServer>{{"plugin", "p", {}, {}, std::nullopt}}; };
  start(std::move(run));
  const proto::RunRequest seen = harness->request();
  ASSERT_TRUE(seen.mcp.has_value());
  EXPECT_EQ(seen.mcp->args, std::vector<std::string>{"mcp"});
  EXPECT_EQ(seen.mcp->env.at("MIRRAVEL_LIGHT_IPC_PORT"), "9000");
  ASSERT_EQ(seen.extra_mcp.size(), 1u);
  EXPECT_EQ(seen.extra_mcp[0].name, "plugin");
  EXPECT_EQ(seen.env.at("MIRRAVEL_LIGHT_ORIGIN"), "chat:c1");
  EXPECT_FALSE(seen.mcp->env.contains("MIRRAVEL_LIGHT_ORIGIN"));
  harness->close();
  ended();
}

TEST_F(TurnDriver, ArmedTitlingGoesOffOnTheFirstRealOutputAndACompletedTurnAsksAgain) {
  auto rows = std::make_shared<fakes::TitledRows>();
  auto titles = std::make_shared<sessions::TitleGenerator>(rows, std::make_shared<harnesses::HarnessRegistry>(),
                                                           std::make_shared<sessions::GitRepos>(), runtime.handle());
  TurnRun run = make_run();
  run.titles = titles;
  run.title_armed = std::make_unique<sessions::TitleAfterFirstOutput>(titles, "c1", harness->id(), "hello", "/tmp");
  start(std::move(run));
  auto settled = [&](int reads) {
    return eventually([&] { return rows->reads == reads && !titles->in_flight("c1"); });
  };

  // Session and usage reports are no output (context and plan usage are not published).
  AgentEvent::SessionStarted started;
  started.session_id = "s1";
  harness->send(AgentEvent{started});
  harness->send(AgentEvent{AgentEvent::ContextUsage{}});
  harness->send(AgentEvent{AgentEvent::PlanUsage{}});
  harness->send(AgentEvent{AgentEvent::Usage{}});
  harness->send(AgentEvent{AgentEvent::AvailableCommands{}});
  published(3);
  EXPECT_TRUE(settled(0));

  harness->send(text("Hel"));
  harness->send(text("lo"));
  published(5);
  EXPECT_TRUE(settled(1));

  harness->send(done(DoneStatus::kInterrupted));
  published(6);
  EXPECT_TRUE(settled(1)) << "an interrupted turn asks for no title";
  harness->send(text("again"));
  harness->send(done());
  published(8);
  EXPECT_TRUE(settled(2)) << "a completed turn asks for a title";
}

}  // namespace
}  // namespace quarn::engine::run
