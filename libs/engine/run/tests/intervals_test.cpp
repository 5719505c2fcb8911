// Timing knobs read from the environment.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "engine/run/intervals.h"

namespace quarn::engine::run {
namespace {

using std::chrono::seconds;

EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Intervals, MillisecondCountsAcceptOnlyUnsignedDecimals) {
  struct Case {
    std::string text;
    std::optional<Millis> want;
  };
  const Case cases[] = {
      {"5000", Millis(5000)},
      {"+5000", Millis(5000)},
      {"0", Millis(0)},
      {"-5", std::nullopt},
      {"5s", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 5", std::nullopt},
      {"18446744073709551616", std::nullopt},  // one past the largest unsigned 64-bit
      {"18446744073709551615", kIntervalCap},  // fits, clamped
  };
  for (const Case& c : cases) EXPECT_EQ(parse_interval_ms(c.text), c.want) << '"' << c.text << '"';
}

TEST(Intervals, IdleIntervalsFollowTheEnvironmentThenTheChatAndHarness) {
  struct Case {
    std::string chat;
    bool stops_when_idle;
    std::map<std::string, std::string> env;
    IdleIntervals want;
  };
  const Case cases[] = {
      {"c1", false, {{"MIRRAVEL_LIGHT_SESSION_IDLE_MS", "+5000"}}, {Millis(5000), Millis(5000), Millis(40000)}},
      {"c1", true, {{"MIRRAVEL_LIGHT_SESSION_IDLE_MS", "-5"}}, {seconds(120), seconds(30), seconds(14400)}},
      {"c1", false, {{"MIRRAVEL_LIGHT_SESSION_IDLE_MS", "5s"}}, {seconds(1800), seconds(1800), seconds(14400)}},
      {"voice-orchestrator-7", true, {}, {seconds(300), seconds(300), seconds(14400)}},
      {"voice-orchestrator-7", false, {}, {seconds(300), seconds(300), seconds(14400)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(idle_intervals(c.chat, c.stops_when_idle, env_of(c.env)), c.want) << c.chat;
  }
}

TEST(Intervals, QuiescenceIsOffWhenZeroAndDefaultsByTurnEndReports) {
  const std::map<std::string, std::string> none;
  EXPECT_EQ(turn_quiesce(true, env_of(none)), std::nullopt);
  EXPECT_EQ(turn_quiesce(false, env_of(none)), Millis(120000));
  EXPECT_EQ(turn_quiesce(false, env_of({{"MIRRAVEL_LIGHT_TURN_QUIESCE_MS", "0"}})), std::nullopt);
  EXPECT_EQ(turn_quiesce(true, env_of({{"MIRRAVEL_LIGHT_TURN_QUIESCE_MS", "250"}})), Millis(250));
  EXPECT_EQ(turn_quiesce(true, env_of({{"MIRRAVEL_LIGHT_TURN_QUIESCE_MS", "x"}})), std::nullopt);
  EXPECT_EQ(self_turn_quiesce(env_of(none)), Millis(20000));
  EXPECT_EQ(self_turn_quiesce(env_of({{"MIRRAVEL_LIGHT_SELF_TURN_QUIESCE_MS", "0"}})), std::nullopt);
  EXPECT_EQ(self_turn_quiesce(env_of({{"MIRRAVEL_LIGHT_SELF_TURN_QUIESCE_MS", "+7"}})), Millis(7));
}

}  // namespace
}  // namespace quarn::engine::run
