// The mock agent's switches: environment variables whose names begin with
// MIRRAVEL_LIGHT_MOCK_, read afresh at every use and never cached.
//
//   mock::EnvLookup env = mock::process_env();
//   if (mock::switch_on(env, mock::kQuestion)) ...
//   std::uint64_t d = mock::switch_number(env, mock::kDelayMs).value_or(0);
//
// A value that cannot be read makes its switch off or absent, never an error.
// Pure functions over the lookup; safe from any thread when the lookup is.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::mock {

// The raw bytes of one environment variable, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The engine's own process environment.
[[nodiscard]] EnvLookup process_env();

inline constexpr std::string_view kDelayMs = "MIRRAVEL_LIGHT_MOCK_DELAY_MS";
inline constexpr std::string_view kQuestion = "MIRRAVEL_LIGHT_MOCK_QUESTION";
inline constexpr std::string_view kBackground = "MIRRAVEL_LIGHT_MOCK_BACKGROUND";
inline constexpr std::string_view kLongTool = "MIRRAVEL_LIGHT_MOCK_LONG_TOOL";
inline constexpr std::string_view kToolSecs = "MIRRAVEL_LIGHT_MOCK_TOOL_SECS";
inline constexpr std::string_view kPidDir = "MIRRAVEL_LIGHT_MOCK_PID_DIR";
inline constexpr std::string_view kSteerWaits = "MIRRAVEL_LIGHT_MOCK_STEER_WAITS";
inline constexpr std::string_view kRepeat = "MIRRAVEL_LIGHT_MOCK_REPEAT";
inline constexpr std::string_view kError = "MIRRAVEL_LIGHT_MOCK_ERROR";
inline constexpr std::string_view kTable = "MIRRAVEL_LIGHT_MOCK_TABLE";
inline constexpr std::string_view kCode = "MIRRAVEL_LIGHT_MOCK_CODE";
inline constexpr std::string_view kMend = "MIRRAVEL_LIGHT_MOCK_MEND";
inline constexpr std::string_view kThinking = "MIRRAVEL_LIGHT_MOCK_THINKING";
inline constexpr std::string_view kSubagent = "MIRRAVEL_LIGHT_MOCK_SUBAGENT";
inline constexpr std::string_view kTodo = "MIRRAVEL_LIGHT_MOCK_TODO";
inline constexpr std::string_view kChars = "MIRRAVEL_LIGHT_MOCK_CHARS";
inline constexpr std::string_view kSubagentDelayMs = "MIRRAVEL_LIGHT_MOCK_SUBAGENT_DELAY_MS";

// An unsigned 64-bit decimal: one optional leading "+", then only the digits
// 0 to 9 (at least one). Nothing for any other text or for a value above the
// largest 64-bit number.
[[nodiscard]] std::optional<std::uint64_t> parse_number(std::string_view text);

// On when the variable is set to valid UTF-8 that is neither empty nor
// exactly "0" (so "false", " 0" and "00" are on).
[[nodiscard]] bool switch_on(const EnvLookup& env, std::string_view name);

// The variable read by parse_number; nothing when unset or not valid UTF-8.
[[nodiscard]] std::optional<std::uint64_t> switch_number(const EnvLookup& env, std::string_view name);

// The variable's raw bytes, unchecked.
[[nodiscard]] std::optional<std::string> switch_raw(const EnvLookup& env, std::string_view name);

}  // namespace quarn::mock
