// The sign-in output reporter of ACP agents: while an agent's sign-in child
// runs, every line it prints is reported, and a sign-in address found in a
// line is reported first, so the app can open it:
//
//   rt::spawn(handle, acp::report_lines(LossyLines(handle, stdout_fd), [&](acp::SignInOutput out) { ... }));
//
// The callback runs on the reporting task; it must be safe to call from there.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "harness/lossy_lines.h"

namespace quarn::harness::acp {

// One reported event: a sign-in address or a raw output line.
struct SignInOutput {
  enum class Kind { Url, Line };
  Kind kind;
  std::string text;
  friend bool operator==(const SignInOutput&, const SignInOutput&) = default;
};

using SignInReport = std::function<void(SignInOutput)>;

// Reads `lines` to the end (or the first read error, dropped silently) and
// reports each line: its address when it has one, then the line itself.
// With debug logging on for "quarn_harness::acp" each line is also logged,
// stripped of terminal escapes and with secrets redacted.
boost::asio::awaitable<void> report_lines(LossyLines lines, SignInReport report);

}  // namespace quarn::harness::acp
