#include "engine/run/intervals.h"

#include <cstdlib>
#include <limits>
#include <string>

namespace quarn::engine::run {

EnvReader process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::optional<Millis> parse_interval_ms(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;  // overflow counts as unset
    value = value * 10 + digit;
  }
  const auto cap = static_cast<std::uint64_t>(kIntervalCap.count());
  return Millis(static_cast<Millis::rep>(value > cap ? cap : value));
}

std::optional<Millis> env_interval(const EnvReader& env, std::string_view name) {
  if (!env) return std::nullopt;
  const std::optional<std::string> raw = env(name);
  if (!raw) return std::nullopt;
  return parse_interval_ms(*raw);
}

IdleIntervals idle_intervals(std::string_view chat_id, bool stops_when_idle, const EnvReader& env) {
  using std::chrono::seconds;
  if (const auto set = env_interval(env, kSessionIdleEnv)) return {*set, *set, *set * 8};
  IdleIntervals out;
  out.subagent_cap = seconds(14400);
  if (chat_id.starts_with("voice-orchestrator-")) {
    out.viewed = out.unviewed = seconds(300);
  } else if (stops_when_idle) {
    out.viewed = seconds(120);
    out.unviewed = seconds(30);
  } else {
    out.viewed = out.unviewed = seconds(1800);
  }
  return out;
}

namespace {
// Set and non-zero: that interval; set to 0: off; unset: the fallback.
std::optional<Millis> switchable(const EnvReader& env, std::string_view name, std::optional<Millis> fallback) {
  const auto set = env_interval(env, name);
  if (!set) return fallback;
  if (set->count() == 0) return std::nullopt;
  return set;
}
}  // namespace

std::optional<Millis> turn_quiesce(bool reports_turn_end, const EnvReader& env) {
  return switchable(env, kTurnQuiesceEnv,
                    reports_turn_end ? std::nullopt : std::optional<Millis>(std::chrono::seconds(120)));
}

std::optional<Millis> self_turn_quiesce(const EnvReader& env) {
  return switchable(env, kSelfTurnQuiesceEnv, std::chrono::seconds(20));
}

}  // namespace quarn::engine::run
