// Steering a running turn, on the real sessions engine with a scripted harness.
#include <gtest/gtest.h>

#include "run_world.h"

namespace quarn::engine::run {
namespace {

using fakes::eventually;
using fakes::World;
using proto::AgentEvent;
using proto::HarnessId;
using proto::DoneStatus;
using proto::SessionStatus;

constexpr const char* kFromAnotherAgent =
    "[Message from Mirravel chat Build fix. Reply to it with the Mirravel `send_message` tool, chat other-1.]\n\nhi";


// The harness's side of a stop in place: it ends the turn as interrupted.
boost::asio::awaitable<void> end_turn_when_stopped(std::shared_ptr<rt::Notify> stop_turn,
                                                   std::shared_ptr<fakes::ScriptedHarness> harness) {
  co_await stop_turn->notified();
  AgentEvent::Done done;
  done.status = DoneStatus::kInterrupted;
  harness->send(AgentEvent{done});
}

std::vector<std::string> ids_of(const std::vector<harness::SteerMessage>& steers) {
  std::vector<std::string> out;
  for (const auto& s : steers) out.push_back(s.message_id);
  return out;
}

struct Steering : ::testing::Test, World {
  // A turn in flight with a tool running, on a harness whose steer stops tools.
  void tool_running() {
    harness->stops_tool = true;
    ASSERT_TRUE(dispatch("m1").has_value());
    ASSERT_TRUE(eventually([&] { return harness->launched(); }));
    harness->send(fakes::exec_call("t1", "make"));
    ASSERT_TRUE(eventually([&] { return engine.steer_stops_tool("c1"); }));
  }
  void TearDown() override {
    if (live()) (void)end();
  }
};

TEST_F(Steering, OutcomesAndWhatEachLeaves) {
  struct Case {
    const char* name;
    std::function<void(World&)> setup;
    SteerOutcome outcome;
    bool written;
  };
  const Case cases[] = {
      {"no live run", [](World&) {}, SteerOutcome::kNotSteerable, false},
      {"a harness without steering",
       [](World& w) {
         w.harness->steering = false;
         ASSERT_TRUE(w.dispatch("m1").has_value());
       },
       SteerOutcome::kNotSteerable, false},
      {"an update of the harness pending",
       [](World& w) {
         ASSERT_TRUE(w.dispatch("m1").has_value());
         w.registry->updating.insert("claude-code");
       },
       SteerOutcome::kDeferredByUpdate, false},
      {"a live run", [](World& w) { ASSERT_TRUE(w.dispatch("m1").has_value()); }, SteerOutcome::kAccepted, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.setup(w);
    if (w.live()) {
      ASSERT_TRUE(eventually([&] { return w.harness->launched(); }));
    }
    const auto outcome = w.steer("also this", "s1");
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, c.outcome);
    EXPECT_EQ(w.user_entries("s1"), c.written ? 1u : 0u);
    EXPECT_EQ(ids_of(w.harness->steers()).size(), c.written ? 1u : 0u);
    if (w.live()) (void)w.end();
  }
}

TEST_F(Steering, ARoutedSteerCarriesItsIdAndRunsAsANewTurnWhenItsRunDies) {
  ASSERT_TRUE(dispatch("m1").has_value());
  ASSERT_TRUE(eventually([&] { return harness->launched(); }));
  EXPECT_EQ(route("look at the tests", "s1").value(), SteerOutcome::kAccepted);
  const auto sent = harness->steers();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].message_id, "s1");
  EXPECT_EQ(sent[0].text, "look at the tests");
  EXPECT_FALSE(sent[0].request) << "a plain steer asks for no new settings";
  EXPECT_EQ(row()->status, SessionStatus::kWorking);

  // The agent dies before taking it up: the steer starts as a run of its own.
  quarn::testing::CapturedLog log("quarn::engine::run");
  harness->fail(harness::HarnessError::protocol("agent crashed"));
  ASSERT_TRUE(eventually([&] { return harness->launches() == 2; }));
  EXPECT_EQ(harness->request().prompt, "look at the tests");
  EXPECT_EQ(log.with("re-dispatching steer orphaned by a dying run").size(), 1u);
  EXPECT_EQ(user_entries("s1"), 1u) << "the new run finds the steer's entry";
}

TEST_F(Steering, TheSameMessageRoutedTwiceLeavesOneEntry) {
  ASSERT_TRUE(dispatch("m1").has_value());
  ASSERT_TRUE(eventually([&] { return harness->launched(); }));
  EXPECT_EQ(route("again", "s1").value(), SteerOutcome::kAccepted);
  EXPECT_EQ(route("again", "s1").value(), SteerOutcome::kAccepted);
  EXPECT_EQ(user_entries("s1"), 1u);
}

TEST_F(Steering, AMessageFromAnotherChatsAgentNeverStopsTheTurn) {
  tool_running();
  EXPECT_EQ(steer(kFromAnotherAgent, "s1").value(), SteerOutcome::kAccepted);
  EXPECT_EQ(engine.inner().user_stop_count("c1"), 0u) << "no stop was asked";
  EXPECT_TRUE(engine.turn_in_flight("c1"));
  EXPECT_EQ(ids_of(harness->steers()), (std::vector<std::string>{"s1"}));
}

TEST_F(Steering, AStopThatSettlesSendsTheCutOffSteersFirstInTheirOrder) {
  tool_running();
  // Two steers routed without a stop, then one that stops the turn.
  EXPECT_EQ(route("first", "s1").value(), SteerOutcome::kAccepted);
  EXPECT_EQ(route("second", "s2").value(), SteerOutcome::kAccepted);
  // The harness ends the turn when the driver relays the steer's stop; the
  // clock stands still until it has, so the 15 s limit cannot pass first.
  rt::spawn(runtime.handle(), end_turn_when_stopped(harness->context().stop_turn, harness));
  RunDriver runs = driver();
  auto steering =
      rt::spawn(runtime.handle(), runs.steer_now(SteerRequest{"c1", "third", "s3", {}, core::now_ms()}));
  // The stop settled once the interrupted turn's end cleared the running
  // tool. The turn itself may already be in flight again by then: the
  // cut-off steers go out as soon as the steer sees the stop settle.
  ASSERT_TRUE(eventually([&] { return engine.inner().user_stop_count("c1") == 1 && !engine.steer_stops_tool("c1"); }));
  EXPECT_EQ(finish(std::move(steering)).value(), SteerOutcome::kAccepted);

  EXPECT_EQ(engine.inner().user_stop_count("c1"), 1u);
  EXPECT_EQ(ids_of(harness->steers()), (std::vector<std::string>{"s1", "s2", "s1", "s2", "s3"}));
  for (const char* id : {"s1", "s2", "s3"}) EXPECT_EQ(user_entries(id), 1u) << id;
  EXPECT_TRUE(live()) << "the runtime stayed";
}

TEST_F(Steering, AStopThatDoesNotSettleWithinFifteenSecondsLetsTheSteerIn) {
  tool_running();
  quarn::testing::CapturedLog log("quarn::engine::run");
  EXPECT_EQ(steer("now please", "s1").value(), SteerOutcome::kAccepted);
  EXPECT_EQ(log.with(kSteerStopUnsettled).size(), 1u);
  const bool stop_flag = engine.inner().runs.with([](auto& m) { return m.at("c1").steer_stop->load(); });
  EXPECT_FALSE(stop_flag);
  EXPECT_EQ(ids_of(harness->steers()), (std::vector<std::string>{"s1"}));
  EXPECT_TRUE(engine.turn_in_flight("c1")) << "the turn goes on and takes the steer at its pace";
}

// The agent already has the steer when the transcript write fails: the
// failure is logged and the steer stands, so the executor never sends it twice.
TEST_F(Steering, ATranscriptWriteFailureAfterTheSendKeepsTheSteer) {
  neighbours.write_user_message = [](sessions::ChatDocHandle& h, std::string_view id, std::string_view prompt,
                                     std::int64_t at) -> std::expected<void, doc::DocError> {
    if (id == "s1") return std::unexpected(doc::DocError::document("disk full"));
    return write_user_entry(h, id, prompt, at);
  };
  ASSERT_TRUE(dispatch("m1").has_value());
  ASSERT_TRUE(eventually([&] { return harness->launched(); }));
  quarn::testing::CapturedLog log("quarn::engine::run");
  EXPECT_EQ(steer("keep going", "s1").value(), SteerOutcome::kAccepted);
  EXPECT_EQ(log.with("steer transcript write failed").size(), 1u);
  EXPECT_EQ(ids_of(harness->steers()), (std::vector<std::string>{"s1"}));
}

TEST_F(Steering, AnInvocationTheHarnessCannotTakeSendsAndWritesNothing) {
  ASSERT_TRUE(dispatch("m1").has_value());
  ASSERT_TRUE(eventually([&] { return harness->launched(); }));
  proto::Invocation skill;
  skill.value = proto::Invocation::Skill{"pdf", "opencode-skill:pdf",
                                         proto::SkillCommand{"pdf", HarnessId::Kind::Opencode}};
  const auto refused = steer(skill.link() + " please", "s1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("cannot be sent to"), std::string::npos) << refused.error().message();
  EXPECT_TRUE(harness->steers().empty());
  EXPECT_EQ(user_entries("s1"), 0u);
}

}  // namespace
}  // namespace quarn::engine::run
