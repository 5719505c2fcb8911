// How much of a tool's output and of a file edit reaches a transcript part:
// the redacted end of a shell command's output, a short summary of any
// output, and the line counts of a file edit.
//
//   auto end = command_output_end("ls", output, 10, 1024);   // last 10 lines, ≤1024 bytes
//   auto summary = summarize_tool_output(output);            // ≤160 characters + "…"
//   ToolDiffStat stat = diff_stat(diff);                     // additions, deletions
//
// Pure functions: no clock, no I/O, never fail; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doc/parts.h"
#include "proto/tool_call.h"

namespace quarn::doc {

// Kept in place of the output of a command that prints credentials.
inline constexpr std::string_view kSecretOutputNotice = "(output not kept: may contain secrets)";

// The kept end of a command's output.
struct OutputEnd {
  // The kept end, or kSecretOutputNotice.
  std::string text;
  // Bytes of the whole output as the tool reported it.
  std::uint64_t bytes = 0;
  // Lines of the whole redacted output, trailing white space removed.
  std::uint64_t lines = 0;
  // True when the start of the redacted output was cut off.
  bool truncated = false;
  friend bool operator==(const OutputEnd&, const OutputEnd&) = default;
};

// The redacted end of a command's output: at most `max_lines` lines (0 or the
// largest value: no line limit) and `max_bytes` bytes, starting with a whole
// line where a byte cut fell inside one. Absent for blank output.
std::optional<OutputEnd> command_output_end(std::string_view command, std::string_view output,
                                            std::uint64_t max_lines, std::uint64_t max_bytes);

// A short summary of an output (code fences dropped): the whole text when it
// has at most 160 characters, else its first non-blank line cut to 160
// characters and "…". Absent for blank output.
std::optional<std::string> summarize_tool_output(std::string_view output);

// Lines a file edit added and deleted (a minimal line diff when the old text
// is known, else every line of the new text counts as added).
ToolDiffStat diff_stat(const proto::ToolDiff& diff);

// Length of a longest common subsequence of two line lists (from a shortest
// edit script). Exposed for tests.
std::size_t common_line_count(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);

}  // namespace quarn::doc
