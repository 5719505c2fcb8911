// Steering: a message a person sends while the chat's agent is mid-turn.
//
// RunDriver::steer_now is the command executor's entry: it may first stop the
// running turn in place (keeping the agent's runtime) when a tool runs and
// the harness's steer stops tools, re-sends the steers that stop cut off, and
// then routes the new steer into the live run's steer channel and the
// transcript. The answer tells the executor what to do with the message:
//
//   auto outcome = co_await runs.steer_now({"c1", "also check the tests", "m7", {}, now_ms});
//   // kAccepted: done; kDeferredByUpdate: hold it until the turn ends;
//   // kNotSteerable: write it as the person's message and run a new turn.
//
// Plain data; the operations live on RunDriver (dispatch.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::engine::run {

enum class SteerOutcome : std::uint8_t {
  kAccepted = 0,
  kDeferredByUpdate = 1,
  kNotSteerable = 2,
};

// "Accepted", "DeferredByUpdate", "NotSteerable".
[[nodiscard]] std::string_view steer_outcome_name(SteerOutcome outcome);

struct SteerRequest {
  std::string chat;
  std::string text;                       // the person's words
  std::optional<std::string> message_id;  // a fresh id when absent
  std::vector<std::string> attachments;
  std::int64_t issued_at = 0;  // ms since the Unix epoch
};

// How long a steer waits for the turn it stopped to settle.
inline constexpr std::int64_t kSteerStopWaitMs = 15'000;

inline constexpr std::string_view kSteerStopUnsettled = "a steer's turn stop did not settle; it waits for the turn";
inline constexpr std::string_view kEarlierSteerNotResent = "an earlier steer didn't go again after the stop";

}  // namespace quarn::engine::run
