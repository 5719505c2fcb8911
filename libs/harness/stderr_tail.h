// The last lines an agent wrote to its standard error, and the one-line
// message shown when the agent dies unexpectedly.
//
//   StderrTail tail;                       // copies share one list
//   reader task: tail.push(line) ...; tail.finish();
//   adapter:     co_await tail.settle();
//                return crash_message("claude", child.exit_status(), tail);
//   // "claude exited unexpectedly (killed by signal 9): Bearer [REDACTED]"
//
// Thread-safe: each operation holds the tail's mutex only for its own list access.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "proto/harness_text.h"
#include "rt/process.h"

namespace quarn::harness {

// Secret-looking values of agent output replaced by "[REDACTED]".
using proto::redact_secrets;

class StderrTail {
 public:
  static constexpr std::size_t kMaxLines = 6;
  static constexpr std::size_t kMaxLineChars = 700;
  static constexpr std::size_t kMaxSnapshotBytes = 1400;

  StderrTail();

  // Adds a line (trimmed, at most 700 characters); blank lines are ignored.
  void push(std::string_view line) const;
  // The kept lines joined with "\n", cut to their last 1400 bytes; none when empty.
  [[nodiscard]] std::optional<std::string> snapshot() const;
  // Called by the stderr reader when the agent's standard error has ended.
  void finish() const;
  // Waits until the reader has finished, but at most 200 ms (the current
  // runtime's clock).
  boost::asio::awaitable<void> settle() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// "still running", "exit code N", "killed by signal N" or "unknown exit".
[[nodiscard]] std::string exit_description(const std::optional<rt::ExitStatus>& status);

// "<what> exited unexpectedly (<status>)", followed by ": " and the redacted
// tail when the tail holds lines.
[[nodiscard]] std::string crash_message(std::string_view what, const std::optional<rt::ExitStatus>& status,
                                        const StderrTail& tail);

}  // namespace quarn::harness
