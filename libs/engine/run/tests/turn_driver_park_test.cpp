// The turn driver after a turn ends: parking, steers, quiescing, questions,
// commits and titles, on a scripted in-process harness and a manual clock.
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
