// Warm starts: launched while a new chat's first message is typed, taken by
// its first run, ended by lease, replacement, stop or shutdown.
#include <future>

#include <gtest/gtest.h>

#include "engine/run/warm_start.h"
#include "run_world.h"

namespace quarn::engine::run {
namespace {

using fakes::eventually;
using fakes::World;
using proto::HarnessId;
using namespace std::chrono_literals;

struct WarmWorld : World {
  WarmWorld() {
    harness->warm = true;
    neighbours.env = [vars = vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars->find(std::string(name));
      if (it == vars->end()) return std::nullopt;
      return it->second;
    };
  }
  std::expected<WarmStartOutcome, core::EngineError> ask(std::string chat, proto::RunRequest r, bool typed = false,
                                                          HarnessId harness_id = HarnessId::Kind::ClaudeCode) {
    RunDriver runs = driver();
    return rt::block_on(runtime.handle(), runs.warm_start(std::move(chat), harness_id, std::move(r), typed));
  }
  std::expected<WarmStartOutcome, core::EngineError> ask(std::string chat) { return ask(std::move(chat), request("")); }
  void end_all() {
    RunDriver runs = driver();
    rt::block_on(runtime.handle(), runs.end_all_warm());
  }
  std::shared_ptr<std::map<std::string, std::string>> vars = std::make_shared<std::map<std::string, std::string>>();
};

struct Warm : ::testing::Test, WarmWorld {
  void TearDown() override { end_all(); }
};

TEST_F(Warm, RefusalsAndTheSwitch) {
  struct Case {
    const char* name;
    std::string chat;
    std::map<std::string, std::string> env;
    std::optional<WarmStartOutcome> outcome;  // none: the error
  };
  const Case cases[] = {
      {"a blank chat id", "  ", {}, std::nullopt},
      {"switched off", "c9", {{"MIRRAVEL_LIGHT_WARM_START", "0"}}, WarmStartOutcome::kUnsupported},
      {"not exactly zero", "c9", {{"MIRRAVEL_LIGHT_WARM_START", "00"}}, WarmStartOutcome::kStarted},
      {"unset", "c9", {}, WarmStartOutcome::kStarted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WarmWorld t;
    *t.vars = c.env;
    const auto got = t.ask(c.chat);
    if (!c.outcome) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), kWarmNeedsChat);
      EXPECT_TRUE(t.harness->warm_steps().empty());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.outcome);
    }
    t.end_all();
  }
}

TEST_F(Warm, TheSameAskRenewsAndAnotherReplaces) {
  EXPECT_EQ(ask("c9").value(), WarmStartOutcome::kStarted);
  EXPECT_EQ(ask("c9").value(), WarmStartOutcome::kRenewed);
  proto::RunRequest other = request("");
  other.model = "other-model";
  quarn::testing::CapturedLog log("quarn::engine::run");
  EXPECT_EQ(ask("c9", other).value(), WarmStartOutcome::kStarted);
  ASSERT_TRUE(eventually([&] { return !log.with("warm start stopped").empty(); }));
  ASSERT_TRUE(eventually([&] { return harness->warm_steps().size() == 3; }));
  std::vector<std::string> steps = harness->warm_steps();
  std::sort(steps.begin(), steps.end());
  // Two generations prepared; the first one's agent went back.
  ASSERT_TRUE(steps[1].starts_with("prewarm c9#"));
  ASSERT_TRUE(steps[2].starts_with("prewarm c9#"));
  EXPECT_NE(steps[1], steps[2]);
  EXPECT_EQ(steps[0], "discard " + steps[1].substr(8));
}

// A lease watch sleeps out its lease; the engine's stop must not wait for it.
TEST_F(Warm, TheEnginesStopEndsTheLeaseWatchAtOnce) {
  WarmWorld t;
  ASSERT_EQ(t.ask("c9").value(), WarmStartOutcome::kStarted);
  t.end_all();
  auto stopping = std::async(std::launch::async, [&] { t.runtime.shutdown(std::chrono::seconds(30)); });
  EXPECT_EQ(stopping.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(Warm, TheTableHoldsFourChats) {
  for (const char* chat : {"w1", "w2", "w3", "w4"}) EXPECT_EQ(ask(chat).value(), WarmStartOutcome::kStarted) << chat;
  EXPECT_EQ(ask("w5").value(), WarmStartOutcome::kUnsupported);
}

TEST_F(Warm, AZeroOpenLeaseEndsItAtTheWatchersFirstLook) {
  (*vars)["MIRRAVEL_LIGHT_WARM_OPEN_MS"] = "0";
  quarn::testing::CapturedLog log("quarn::engine::run");
  // The watcher looks at once; the launch then finds its generation gone
  // (or, having parked first, sees its agent ended with the entry).
  ASSERT_TRUE(ask("c9").has_value());
  ASSERT_TRUE(eventually([&] { return !log.with("warm start stopped: its lease ran out").empty(); }));
  EXPECT_EQ(log.with("warm start stopped: its lease ran out").size(), 1u);
  RunDriver runs = driver();
  EXPECT_FALSE(rt::block_on(runtime.handle(), runs.take_warm("c9", HarnessId::Kind::ClaudeCode)).has_value())
      << "nothing is left to take";
}

TEST_F(Warm, TheFirstRunTakesItsAgentOrLeavesItForAnotherHarness) {
  ASSERT_EQ(ask("c1").value(), WarmStartOutcome::kStarted);
  const std::string key = harness->warm_steps().at(0).substr(8);
  ASSERT_TRUE(dispatch("m1").has_value());
  ASSERT_TRUE(eventually([&] { return harness->launched(); }));
  EXPECT_EQ(harness->warm_steps().back(), "run_warm " + key);
  EXPECT_TRUE(end().value());

  // Prepared for one harness, asked for by another: ended, the run starts cold.
  World w;
  w.harness->warm = true;
  quarn::testing::CapturedLog log("quarn::engine::run");
  RunDriver runs = w.driver();
  ASSERT_EQ(rt::block_on(w.runtime.handle(), runs.warm_start("c1", HarnessId::Kind::Codex, w.request(""), false))
                .value(),
            WarmStartOutcome::kStarted);
  ASSERT_TRUE(w.dispatch("m1").has_value());
  ASSERT_TRUE(eventually([&] { return w.harness->launched(); }));
  EXPECT_EQ(log.with("warm start not used: not parked, or another agent").size(), 1u);
  EXPECT_TRUE(w.harness->warm_steps().back().starts_with("discard c1#"));
  EXPECT_TRUE(w.end().value());
}

}  // namespace
}  // namespace quarn::engine::run
