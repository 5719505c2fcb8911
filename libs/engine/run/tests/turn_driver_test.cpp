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

using fakes::done;
using fakes::text;
using fakes::tool_result;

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

}  // namespace
}  // namespace quarn::engine::run
