// Start failures, their retries and the one-time retry of a run that died
// before its agent session started, through real dispatches.
#include <gtest/gtest.h>

#include "engine/run/turn_driver.h"
#include "run_world.h"

namespace quarn::engine::run {
namespace {

using fakes::eventually;
using fakes::World;
using proto::AgentEvent;
using proto::DoneStatus;
using proto::HarnessId;
using proto::SessionStatus;
using namespace std::chrono_literals;

harness::HarnessError busy() { return harness::HarnessError::io(std::make_error_code(std::errc::text_file_busy)); }

struct Retries : ::testing::Test, World {
  // Moves the clock to the next armed timer once one is there; the retry
  // delay is the only timer while no agent runs.
  rt::Clock::Duration next_delay() {
    const auto now = clock->now();
    EXPECT_TRUE(eventually([&] { return clock->next_deadline().has_value(); }));
    const auto due = *clock->next_deadline();
    clock->set(due);
    return due - now;
  }
  void TearDown() override {
    if (live()) (void)end();
  }
};

TEST_F(Retries, ABusyExecutableIsRetriedAfterAQuarterSecondOneAndThreeThenShown) {
  quarn::testing::CapturedLog log("quarn::engine::run");
  harness->launch_errors = {busy(), busy(), busy(), busy()};
  ASSERT_TRUE(dispatch("m1").has_value());
  std::vector<rt::Clock::Duration> waited;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(eventually([&] { return harness->launches() == attempt; }));
    waited.push_back(next_delay());
  }
  EXPECT_EQ(waited, (std::vector<rt::Clock::Duration>{250ms, 1s, 3s}));
  ASSERT_TRUE(eventually([&] { return harness->launches() == 4 && !live(); }));
  ASSERT_TRUE(eventually([&] { return row()->status == SessionStatus::kErrored; }));

  EXPECT_EQ(log.with("run failed to start; retrying (transient)").size(), 3u);
  EXPECT_EQ(log.with("run failed to start").size(), 4u) << "three retries and the final failure";
  const auto all = entries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, "m1");
  ASSERT_EQ(all[1].parts.size(), 1u);
  EXPECT_EQ(all[1].parts[0].id, "e0");
  EXPECT_EQ(all[1].parts[0].as<doc::ErrorPart>()->message, busy().message());
}

TEST_F(Retries, AStopDuringTheRetryWaitEndsTheRunInterrupted) {
  harness->launch_errors = {busy()};
  ASSERT_TRUE(dispatch("m1").has_value());
  ASSERT_TRUE(eventually([&] { return harness->launches() == 1 && clock->next_deadline().has_value(); }));
  RunDriver runs = driver();
  EXPECT_TRUE(pumped(runs.user_stop("c1")).value());
  EXPECT_EQ(harness->launches(), 1) << "no retry after the stop";
  // The run leaves the table, then its row gets the final status.
  ASSERT_TRUE(eventually([&] { return row()->status == SessionStatus::kIdle; }));
  const auto r = row();
  ASSERT_TRUE(r->last_turn_outcome);
  EXPECT_EQ(r->last_turn_outcome->status, DoneStatus::kInterrupted);
}

TEST_F(Retries, ANonTransientFailureIsShownAtOnce) {
  quarn::testing::CapturedLog log("quarn::engine::run");
  harness->launch_errors = {harness::HarnessError::io(std::make_error_code(std::errc::permission_denied))};
  harness->launch_error = std::nullopt;
  ASSERT_TRUE(dispatch("m1").has_value());
  ASSERT_TRUE(eventually([&] { return !live() && row()->status == SessionStatus::kErrored; }));
  EXPECT_EQ(harness->launches(), 1) << "the program was not replaced lately";
  EXPECT_TRUE(log.with("run failed to start; retrying").empty());
}

TEST_F(Retries, AResumeTheProviderLostIsRetriedOnceFreshWithANotice) {
  engine.inner().remember_harness_session("c1", "prov-old", dir.path().string(), HarnessId::Kind::ClaudeCode);
  quarn::testing::CapturedLog log("quarn::engine::run");
  ASSERT_TRUE(dispatch("m1").has_value());
  ASSERT_TRUE(eventually([&] { return harness->launched(); }));
  EXPECT_EQ(harness->request().resume, "prov-old");
  AgentEvent::Done died;
  died.status = DoneStatus::kErrored;
  died.error = "Error: conversation not found";
  harness->send(AgentEvent{died});

  ASSERT_TRUE(eventually([&] { return harness->launches() == 2; }));
  EXPECT_FALSE(harness->request().resume) << "the retry starts a fresh session";
  EXPECT_EQ(log.with("provider no longer has the resumed session; retrying once in a fresh one").size(), 1u);
  harness->send(AgentEvent{AgentEvent::TextDelta{"fresh answer"}});
  harness->send(AgentEvent{AgentEvent::Done{}});
  ASSERT_TRUE(eventually([&] { return entries().size() == 2 && row()->status == SessionStatus::kIdle; }));
  const auto reply = entries()[1];
  ASSERT_GE(reply.parts.size(), 2u);
  const auto* notice = reply.parts[0].as<doc::ErrorPart>();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->message, kResumeRejectedNotice);
  EXPECT_EQ(user_entries("m1"), 1u);
}

}  // namespace
}  // namespace quarn::engine::run
