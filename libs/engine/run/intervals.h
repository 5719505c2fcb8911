// The turn driver's timing knobs: idle reaping of a parked session and the
// silence after which a turn that never reports its end is parked. Each may
// be set from the environment in milliseconds:
//
//   MIRRAVEL_LIGHT_SESSION_IDLE_MS      both idle intervals (the subagent cap is 8 times it)
//   MIRRAVEL_LIGHT_TURN_QUIESCE_MS      turn quiescence; 0 switches it off
//   MIRRAVEL_LIGHT_SELF_TURN_QUIESCE_MS quiescence of self-started turns; 0 switches it off
//
//   auto idle = idle_intervals(chat_id, harness_stops_when_idle, env);
//   auto quiet = turn_quiesce(harness_reports_turn_end, env);   // nullopt: off
//
// A value is an unsigned decimal number with an optional leading "+";
// anything else ("-5", "5s", an overflow) counts as unset. Values past ten
// years are clamped so that a deadline computed from them cannot overflow
// the monotonic clock. Pure; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::engine::run {

using Millis = std::chrono::milliseconds;

// Reads one environment variable; nullopt when unset.
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
[[nodiscard]] EnvReader process_env();

inline constexpr std::string_view kSessionIdleEnv = "MIRRAVEL_LIGHT_SESSION_IDLE_MS";
inline constexpr std::string_view kTurnQuiesceEnv = "MIRRAVEL_LIGHT_TURN_QUIESCE_MS";
inline constexpr std::string_view kSelfTurnQuiesceEnv = "MIRRAVEL_LIGHT_SELF_TURN_QUIESCE_MS";

// The longest interval taken from the environment.
inline constexpr Millis kIntervalCap = std::chrono::hours(24 * 3653);

// Parses a millisecond count as described above.
[[nodiscard]] std::optional<Millis> parse_interval_ms(std::string_view text);
// The variable `name` read and parsed; nullopt when unset or malformed.
[[nodiscard]] std::optional<Millis> env_interval(const EnvReader& env, std::string_view name);

struct IdleIntervals {
  Millis viewed{};        // a parked session of a chat someone is looking at
  Millis unviewed{};      // a parked session of a chat nobody looks at
  Millis subagent_cap{};  // while a subagent still runs
  friend bool operator==(const IdleIntervals&, const IdleIntervals&) = default;
};

// How long a parked session may sit idle before it is reaped.
[[nodiscard]] IdleIntervals idle_intervals(std::string_view chat_id, bool stops_when_idle, const EnvReader& env);
// Silence after which an unended turn is parked; nullopt when off.
[[nodiscard]] std::optional<Millis> turn_quiesce(bool reports_turn_end, const EnvReader& env);
// The same for turns the agent began by itself; nullopt when off.
[[nodiscard]] std::optional<Millis> self_turn_quiesce(const EnvReader& env);

}  // namespace quarn::engine::run
