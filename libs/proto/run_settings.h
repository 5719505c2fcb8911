// Run settings shared by the app, the engine and every harness: reasoning
// effort, sandbox level, access mode and steering mode, with their wire
// strings. Values compare and sort in declaration order.
//
//   wire_name(AccessMode::kAutoAcceptEdits) == "auto-accept-edits"
//   parse_access_mode("auto") == AccessMode::kAuto
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarn::proto {

enum class ReasoningLevel : uint8_t { kMinimal, kLow, kMedium, kHigh, kXhigh, kMax, kUltra, kUltracode, kUltrathink };
enum class SandboxLevel : uint8_t { kReadOnly, kWorkspaceWrite, kDangerFullAccess };
enum class AccessMode : uint8_t { kSupervised, kAutoAcceptEdits, kAuto, kFullAccess };
enum class SteeringMode : uint8_t { kStepBoundary, kTurnBoundary };

inline constexpr std::array<std::string_view, 9> kReasoningLevelNames = {
    "minimal", "low", "medium", "high", "xhigh", "max", "ultra", "ultracode", "ultrathink"};
inline constexpr std::array<std::string_view, 3> kSandboxLevelNames = {"read-only", "workspace-write",
                                                                       "danger-full-access"};
inline constexpr std::array<std::string_view, 4> kAccessModeNames = {"supervised", "auto-accept-edits", "auto",
                                                                     "full-access"};
inline constexpr std::array<std::string_view, 2> kSteeringModeNames = {"step-boundary", "turn-boundary"};

inline std::string_view wire_name(ReasoningLevel v) { return kReasoningLevelNames[static_cast<std::size_t>(v)]; }
inline std::string_view wire_name(SandboxLevel v) { return kSandboxLevelNames[static_cast<std::size_t>(v)]; }
inline std::string_view wire_name(AccessMode v) { return kAccessModeNames[static_cast<std::size_t>(v)]; }
inline std::string_view wire_name(SteeringMode v) { return kSteeringModeNames[static_cast<std::size_t>(v)]; }

namespace internal {
template <typename E, std::size_t N>
std::optional<E> parse_enum(const std::array<std::string_view, N>& names, std::string_view s) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == s) return static_cast<E>(i);
  }
  return std::nullopt;
}
}  // namespace internal

// Exact match of the wire string; absent for anything else.
inline std::optional<ReasoningLevel> parse_reasoning_level(std::string_view s) {
  return internal::parse_enum<ReasoningLevel>(kReasoningLevelNames, s);
}
inline std::optional<SandboxLevel> parse_sandbox_level(std::string_view s) {
  return internal::parse_enum<SandboxLevel>(kSandboxLevelNames, s);
}
inline std::optional<AccessMode> parse_access_mode(std::string_view s) {
  return internal::parse_enum<AccessMode>(kAccessModeNames, s);
}
inline std::optional<SteeringMode> parse_steering_mode(std::string_view s) {
  return internal::parse_enum<SteeringMode>(kSteeringModeNames, s);
}

}  // namespace quarn::proto
