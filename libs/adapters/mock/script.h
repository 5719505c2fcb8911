// Prepared turns: the default scripted turn and the prompt commands
// "/longthread", "/stream" and "/error ". Each is a StepSource that makes
// its events one at a time as the stream is read, so a turn repeated a
// billion times costs no more memory than one played once.
//
//   auto steps = mock::default_turn(script, mock::read_default_switches(env, delay_ms));
//   harness::EventStream stream = mock::play(std::move(steps));   // on a runtime task
//
// A StepSource has one owner; play() hands it to the task that feeds the
// stream, which ends when the source does or the reader drops the stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/mock/switches.h"
#include "harness/harness.h"
#include "proto/agent_event.h"

namespace quarn::mock {

using Millis = std::chrono::milliseconds;

// One event of a prepared turn and the wait before it (none: at once).
struct Step {
  proto::AgentEvent event;
  std::optional<Millis> wait;
};

class StepSource {
 public:
  virtual ~StepSource() = default;
  // The next step; nothing at the end.
  virtual std::optional<Step> next() = 0;
  // Whether any step waits (the stream then keeps at most one event ahead).
  virtual bool paced() const = 0;
};

// The longest wait the mock takes from a switch (about 31 years); larger
// values are lowered to it so that no deadline overflows the clock.
inline constexpr std::uint64_t kMaxWaitMs = 1'000'000'000'000ULL;
[[nodiscard]] Millis wait_ms(std::uint64_t ms);

// The default turn's switches, read in their fixed order.
struct DefaultTurnSwitches {
  std::uint64_t delay_ms = 0;
  std::uint64_t repeat = 1;
  bool error = false, table = false, code = false, mend = false, thinking = false, subagent = false, todo = false;
  std::optional<std::uint64_t> chars;
  std::optional<std::uint64_t> subagent_delay_ms;
};
[[nodiscard]] DefaultTurnSwitches read_default_switches(const EnvLookup& env, std::uint64_t delay_ms);

// The script's body (every event before its first "done") repeated, the
// check inserts the switches ask for, then the script's tail; deltas cut and
// paced as the switches say.
[[nodiscard]] std::unique_ptr<StepSource> default_turn(std::span<const proto::AgentEvent> script,
                                                       const DefaultTurnSwitches& switches);
// 3n + 2 events: per step a text, a file read and its result; the end text; "done".
[[nodiscard]] std::unique_ptr<StepSource> long_thread(std::uint64_t steps);
// The stream text in pieces of 16 characters, 50 ms apart, then "done".
[[nodiscard]] std::unique_ptr<StepSource> streamed_text(std::uint64_t seconds);
// An "error" with the message, then "done" errored.
[[nodiscard]] std::unique_ptr<StepSource> error_turn(std::string message);

// The text cut into runs of `size` Unicode scalar values (the last may be
// shorter); no pieces for an empty text. `size` must not be 0.
[[nodiscard]] std::vector<std::string> cut_scalars(std::string_view text, std::uint64_t size);

// Starts the task that feeds the source's events into a new stream. Call on
// a runtime task.
[[nodiscard]] harness::EventStream play(std::unique_ptr<StepSource> source);

}  // namespace quarn::mock
