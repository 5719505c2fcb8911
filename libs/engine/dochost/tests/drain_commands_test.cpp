// The command drain: each command taken up once through the processed
// ledger, crash recovery, attachments that have not landed, the run permit,
// and the outcomes of command execution.
#include "drain_test_support.h"

namespace quarn::engine::dochost {
namespace {

using namespace drain_testing;
using doc::SessionCommandStatus;

class CommandDrain : public ::testing::Test, public DrainWorld {};

TEST_F(CommandDrain, APendingRunIsTakenUpOnceAndBecomesATurnOfTheMockAgent) {
  use_real_runs();
  auto c = chat();
  queue(c, run_command("cmd-1", "m1", "hello there"));
  auto d = drains();
  run(d.drain_commands(c));

  const auto entry = find(c, "cmd-1").value();
  EXPECT_EQ(entry.status, SessionCommandStatus::Applied);
  EXPECT_FALSE(entry.resolution.has_value());
  EXPECT_TRUE(store->is_processed("cmd-1").value());
  ASSERT_EQ(calls.dispatches().size(), 1u);
  EXPECT_EQ(calls.dispatches()[0].message_id, "m1");
  EXPECT_TRUE(engine.has_run("c1"));
  const auto ids = entry_ids(c);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "m1"), ids.end());

  // A second pass (another trigger) finds nothing to do.
  run(d.drain_command_kind(c, false));
  EXPECT_EQ(calls.dispatches().size(), 1u);
  (void)pumped(driver->end_run("c1"), 10ms);
}

TEST_F(CommandDrain, CrashRecoveryRejectsWhatNobodyExecutesAndLeavesInFlightCommands) {
  quarn::testing::CapturedLog log({"quarn_engine::doc_host"});
  auto c = chat();
  queue(c, run_command("lost", "m1", "one"));
  queue(c, run_command("busy", "m2", "two"));
  queue(c, run_command("fresh", "m3", "three"));
  ASSERT_TRUE(store->mark_processed("lost").value());
  ASSERT_TRUE(store->mark_processed("busy").value());
  auto d = drains();
  ASSERT_TRUE(d.begin_in_flight("busy"));
  run(d.drain_command_kind(c, false));

  const auto lost = find(c, "lost").value();
  EXPECT_EQ(lost.status, SessionCommandStatus::Rejected);
  EXPECT_EQ(lost.resolution, std::string(kInterrupted));
  EXPECT_EQ(find(c, "busy")->status, SessionCommandStatus::Pending);
  EXPECT_EQ(find(c, "fresh")->status, SessionCommandStatus::Applied);
  EXPECT_EQ(log.with("command consumed but never resolved (crash mid-execute?); rejecting").size(), 1u);
  ASSERT_EQ(calls.dispatches().size(), 1u);
  EXPECT_EQ(calls.dispatches()[0].message_id, "m3");
}

// A relayed command that ran keeps the relay's outcome; it is not reported
// as a failure by the recovery.
TEST_F(CommandDrain, CrashRecoveryWritesTheRelaysOutcome) {
  auto c = chat();
  queue(c, run_command("relayed", "m1", "one"));
  ASSERT_TRUE(store->mark_processed("relayed").value());
  auto d = drains();
  const CommandOutcome applied{SessionCommandStatus::Applied, std::nullopt};
  ASSERT_TRUE(d.note_relayed_outcome("relayed", applied).has_value());
  run(d.drain_command_kind(c, false));
  const auto e = find(c, "relayed").value();
  EXPECT_EQ(e.status, SessionCommandStatus::Applied);
  EXPECT_FALSE(e.resolution.has_value());
  EXPECT_TRUE(calls.dispatches().empty());
}

// The relay's outcome is kept with the ledger row: an engine that stopped
// before the command's copy arrived still writes it after a restart.
TEST_F(CommandDrain, TheRelaysOutcomeOutlivesARestart) {
  const auto file = dir.path() / "restart.sqlite3";
  const CommandOutcome outcome{SessionCommandStatus::Rejected, std::string("no pending input request")};
  {
    auto before = store::DocsStore::open(file).value();
    HostDrain earlier(host, before, engine, ports);
    ASSERT_TRUE(before->mark_processed("relayed").value());
    ASSERT_TRUE(earlier.note_relayed_outcome("relayed", outcome).has_value());
  }
  auto after = store::DocsStore::open(file).value();
  HostDrain later(host, after, engine, ports);
  auto c = chat();
  queue(c, run_command("relayed", "m1", "one"));
  queue(c, run_command("lost", "m2", "two"));
  ASSERT_TRUE(after->mark_processed("lost").value());
  run(later.drain_command_kind(c, false));
  const auto relayed = find(c, "relayed").value();
  EXPECT_EQ(relayed.status, outcome.status);
  EXPECT_EQ(relayed.resolution, outcome.resolution);
  EXPECT_EQ(find(c, "lost")->resolution, std::string(kInterrupted));  // nothing kept: rejected
  EXPECT_TRUE(calls.dispatches().empty());
}

// One slot holds the latest Stop that acted: a Stop executed by the drain is
// seen by the holds, and a Stop the holds recorded cancels the drain's sends.
TEST_F(CommandDrain, TheLatestStopIsOneSlotForTheDrainAndTheHolds) {
  auto c = chat();
  const auto early = run_command("r1", "m1", "one");
  const auto stop = stop_command("s1");
  const auto late = run_command("r2", "m2", "two");
  queue(c, early);
  queue(c, stop);
  queue(c, late);
  ASSERT_TRUE(c->doc()->set_command_status("r1", SessionCommandStatus::Applied, std::nullopt).has_value());
  auto d = drains();
  ASSERT_TRUE(run(d.execute(c, stop)).has_value());
  EXPECT_EQ(cancelled_by_stop(*c, early), "m1");
  EXPECT_EQ(cancelled_by_stop(*c, late), std::nullopt);

  auto other = chat("c2");
  const auto sent = run_command("r3", "m3", "three");
  queue(other, sent);
  queue(other, stop_command("s2"));
  record_stop(*other, "s2");
  const auto outcome = run(d.execute(other, sent));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->resolution, std::string(kCancelledByStop));
  EXPECT_TRUE(calls.dispatches().empty());
}

// The ledger already holds the id when the drain takes the command up (a
// failed ledger read made it look new): it is never executed twice.
TEST_F(CommandDrain, ACommandAlreadyInTheLedgerIsNotExecutedAgain) {
  auto c = chat();
  queue(c, run_command("cmd-1", "m1", "one"));
  // The read answers "not processed" (as a failed read would), the insert finds the row.
  ports.missing_attachments = [this](std::string_view, const doc::SessionCommandEntry& e) {
    (void)store->mark_processed(e.id);
    return std::vector<std::string>();
  };
  auto racing = drains();
  run(racing.drain_command_kind(c, false));
  EXPECT_TRUE(calls.dispatches().empty());
  EXPECT_EQ(find(c, "cmd-1")->status, SessionCommandStatus::Pending);
}

TEST_F(CommandDrain, AFailedRegistryReadIsNotHosting) {
  struct Case {
    const char* name;
    std::expected<bool, std::string> answer;
    bool executes;
  };
  const Case cases[] = {
      {"hosted here", true, true},
      {"hosted elsewhere", false, false},
      {"registry unreadable", std::unexpected(std::string("registry locked")), false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    DrainWorld w;
    w.ports.hosts_chat = [answer = k.answer](std::string_view) { return answer; };
    auto c = w.chat();
    w.queue(c, w.run_command("cmd-1", "m1", "one"));
    auto d = w.drains();
    w.run(d.drain_command_kind(c, false));
    EXPECT_EQ(w.calls.dispatches().size(), k.executes ? 1u : 0u);
    EXPECT_EQ(w.store->is_processed("cmd-1").value(), k.executes);
  }
}

TEST_F(CommandDrain, AMissingAttachmentIsDeferredThenGivenUp) {
  struct Case {
    const char* name;
    std::int64_t age_ms;
    bool travelling;
    bool rejected;
  };
  const Case cases[] = {
      {"ten minutes old", 600'000, false, false},
      {"fifteen minutes, nothing on the way", 900'000, false, true},
      {"fifteen minutes, bytes still travelling", 900'000, true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    DrainWorld w;
    quarn::testing::CapturedLog log({"quarn_engine::doc_host"});
    w.ports.missing_attachments = [](std::string_view, const doc::SessionCommandEntry&) {
      return std::vector<std::string>{"pending://u1/a.png"};
    };
    w.ports.bytes_on_their_way = [t = k.travelling](std::string_view, const std::vector<std::string>&) { return t; };
    auto c = w.chat();
    w.queue(c, w.run_command("cmd-1", "m1", "look", w.now() - k.age_ms));
    auto d = w.drains();
    w.run(d.drain_command_kind(c, false));
    const auto e = w.find(c, "cmd-1").value();
    EXPECT_TRUE(w.calls.dispatches().empty());
    if (k.rejected) {
      EXPECT_EQ(e.status, SessionCommandStatus::Rejected);
      EXPECT_EQ(e.resolution, std::string(kAttachmentsNeverArrived));
      EXPECT_EQ(log.with("command rejected: attachments never arrived").size(), 1u);
    } else {
      EXPECT_EQ(e, w.run_command("cmd-1", "m1", "look", w.now() - k.age_ms));
      EXPECT_FALSE(w.store->is_processed("cmd-1").value());
      EXPECT_EQ(log.with("command deferred: attachment bytes in transit").size(), 1u);
    }
  }
}

// The attachment-wait loop drains the chat every 30 s while the files are
// missing, until the 15-minute rule gives the command up; then it stops.
TEST_F(CommandDrain, TheAttachmentWaitLoopDrainsUntilTheCommandIsGivenUp) {
  quarn::testing::CapturedLog log({"quarn_engine::doc_host"});
  ports.missing_attachments = [](std::string_view, const doc::SessionCommandEntry&) {
    return std::vector<std::string>{"pending://u1/a.png"};
  };
  auto c = chat();
  queue(c, run_command("cmd-1", "m1", "look"));
  auto d = drains();
  run(d.drain_command_kind(c, false));
  EXPECT_EQ(log.with("command deferred: attachment bytes in transit").size(), 1u);
  // Thirty seconds on, the loop drains again: deferred once more (the clock
  // moves second by second, and never near the 15 minutes here).
  auto moved = 0s;
  ASSERT_TRUE(eventually_true([&] {
    if (log.with("command deferred: attachment bytes in transit").size() >= 2) return true;
    if (moved < 600s) {
      advance(1s);
      moved += 1s;
    }
    return false;
  }));
  EXPECT_EQ(find(c, "cmd-1")->status, SessionCommandStatus::Pending);
  ASSERT_TRUE(eventually_true([&] {
    advance(30s);
    return find(c, "cmd-1")->resolution == std::string(kAttachmentsNeverArrived);
  }));
  EXPECT_EQ(find(c, "cmd-1")->status, SessionCommandStatus::Rejected);
  EXPECT_TRUE(eventually_true([&] { return !d.locks("c1")->attachment_wait.load(); }));
}

TEST_F(CommandDrain, AStopRunsWhileAnotherDrainHoldsTheRunPermit) {
  auto c = chat();
  queue(c, run_command("run-1", "m1", "one"));
  queue(c, stop_command("stop-1"));
  auto d = drains();
  auto permit = d.locks("c1")->run_permit.try_lock();
  ASSERT_TRUE(permit.has_value());
  // The full drain executes the Stop, then waits for the permit before the run.
  auto task = rt::spawn(runtime.handle(), d.drain_command_kind(c, false));
  while (find(c, "stop-1")->status == SessionCommandStatus::Pending) {
    if (clock->wait_armed(1, 5ms)) advance(20ms);
  }
  EXPECT_EQ(find(c, "stop-1")->status, SessionCommandStatus::Applied);
  EXPECT_EQ(find(c, "run-1")->status, SessionCommandStatus::Pending);
  permit.reset();
  while (!task.is_finished()) {
    if (clock->wait_armed(1, 5ms)) advance(20ms);
  }
  // The run was sent before the acted Stop: it is shown, never sent to the agent.
  const auto run1 = find(c, "run-1").value();
  EXPECT_EQ(run1.status, SessionCommandStatus::Applied);
  EXPECT_EQ(run1.resolution, std::string(kCancelledByStop));
  EXPECT_TRUE(calls.dispatches().empty());
  const auto ids = entry_ids(c);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "m1"), ids.end());
}

TEST_F(CommandDrain, ARunWaitsBehindAControlBeingExecutedAtMost30Seconds) {
  auto c = chat();
  queue(c, stop_command("s0"));
  queue(c, run_command("r1", "m1", "one"));
  auto d = drains();
  ASSERT_TRUE(d.begin_in_flight("s0"));  // another executor is on the Stop
  const auto start = clock->now();
  pumped(d.drain_command_kind(c, false), 100ms);
  EXPECT_GE(clock->now() - start, 30s);
  EXPECT_LT(clock->now() - start, 40s);  // other timers of the host (the chat's tick) move the clock too
  EXPECT_EQ(find(c, "r1")->status, SessionCommandStatus::Applied);
  EXPECT_EQ(find(c, "s0")->status, SessionCommandStatus::Pending);
}

TEST_F(CommandDrain, TheControlsLoopRunsAStopWhileTheRunPermitIsTaken) {
  auto c = chat();
  auto d = drains();
  run(d.drain_commands(c));  // starts the chat's controls loop
  auto permit = d.locks("c1")->run_permit.try_lock();
  ASSERT_TRUE(permit.has_value());
  queue(c, stop_command("s1"));
  EXPECT_TRUE(eventually_true([&] { return find(c, "s1")->status == SessionCommandStatus::Applied; }));
}

TEST_F(CommandDrain, ControlsOnlyNeverTouchesTurnCommands) {
  auto c = chat();
  queue(c, run_command("run-1", "m1", "one"));
  auto d = drains();
  run(d.drain_command_kind(c, true));
  EXPECT_EQ(find(c, "run-1")->status, SessionCommandStatus::Pending);
  EXPECT_FALSE(store->is_processed("run-1").value());
}

TEST_F(CommandDrain, OutcomesOfExecution) {
  struct Case {
    const char* name;
    std::function<void(DrainWorld&, const std::shared_ptr<ChatDocHandle>&)> setup;
    doc::SessionCommandPayload payload;
    SessionCommandStatus status;
    std::optional<std::string> resolution;
    std::size_t dispatches;
  };
  doc::CommandRespondInput no_answers{"q1", {}};
  doc::CommandRespondInput answers{"q1", {proto::UserInputAnswer{"x", {"yes"}}}};
  auto question = [](DrainWorld&, const std::shared_ptr<ChatDocHandle>& c) {
    doc::SessionMessageEntry e;
    e.id = "a1";
    e.role = doc::MessageRole::Assistant;
    e.parts.push_back(doc::MessagePart{"p1", doc::InputPart{"q1", {proto::UserInputQuestion{}}, false, {}}});
    ASSERT_TRUE(c->doc()->push_message(e).has_value());
  };
  auto last_request = [question](DrainWorld& w, const std::shared_ptr<ChatDocHandle>& c) {
    question(w, c);
    w.engine.inner().last_requests.with([](auto& m) { m["c1"] = req("before"); });
  };
  auto none = [](DrainWorld&, const std::shared_ptr<ChatDocHandle>&) {};
  const Case cases[] = {
      {"answer with no question", none, answers, SessionCommandStatus::Rejected, "no pending input request", 0},
      {"no answers closes the question", question, no_answers, SessionCommandStatus::Applied, "closed unanswered", 0},
      {"answers and no live run start a turn", last_request, answers, SessionCommandStatus::Applied,
       "answered as new turn", 1},
      {"answers and no run configuration", question, answers, SessionCommandStatus::Rejected,
       "no pending input request and no prior run config", 0},
      {"steer with no run and no configuration", none, doc::CommandSteer{"go on", "m9"},
       SessionCommandStatus::Rejected, std::string(kNoLiveRunNoConfig), 0},
      {"steer with no live run becomes a turn", last_request, doc::CommandSteer{"go on", "m9"},
       SessionCommandStatus::Applied, "queued as new turn", 1},
      {"run while nothing runs", none, doc::CommandRun{req("hi"), "m1"},
       SessionCommandStatus::Applied, std::nullopt, 1},
      {"Stop while nothing runs", none, doc::CommandInterrupt{}, SessionCommandStatus::Applied, std::nullopt, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    DrainWorld w;
    auto c = w.chat();
    k.setup(w, c);
    w.queue(c, w.command("cmd", k.payload));
    auto d = w.drains();
    w.pumped(d.drain_command_kind(c, false));
    const auto e = w.find(c, "cmd").value();
    EXPECT_EQ(e.status, k.status);
    EXPECT_EQ(e.resolution, k.resolution);
    EXPECT_EQ(w.calls.dispatches().size(), k.dispatches);
  }
}

TEST_F(CommandDrain, AFailedDispatchIsRejectedWithItsText) {
  calls.dispatch_error = "harness: harness binary not found: Mock";
  auto c = chat();
  queue(c, run_command("cmd-1", "m1", "one"));
  auto d = drains();
  run(d.drain_command_kind(c, false));
  const auto e = find(c, "cmd-1").value();
  EXPECT_EQ(e.status, SessionCommandStatus::Rejected);
  EXPECT_EQ(e.resolution, "harness: harness binary not found: Mock");
}

TEST_F(CommandDrain, ARunIsHeldWhileAnotherTurnRunsThatDoesNotTakeIt) {
  auto c = chat();
  set_turn("c1", true);
  engine.inner().runs.with([&](auto& m) {
    auto [handle, ends] = sessions::make_run_handle(
        sessions::RuntimeConfig{proto::HarnessId::Kind::ClaudeCode, proto::RunRequest{}, nullptr}, "r0", false);
    m.emplace("c1", std::move(handle));
  });
  queue(c, run_command("cmd-1", "m1", "after"));
  auto d = drains();
  run(d.drain_command_kind(c, false));
  const auto e = find(c, "cmd-1").value();
  EXPECT_EQ(e.status, SessionCommandStatus::Applied);
  EXPECT_EQ(e.resolution, std::string(kHeldUntilTurnEnds));
  EXPECT_EQ(calls.held, std::vector<std::string>{"m1"});
  EXPECT_TRUE(calls.dispatches().empty());
}

}  // namespace
}  // namespace quarn::engine::dochost
