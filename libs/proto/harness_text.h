// Text rules of the harness layer that every adapter shares: OpenCode variant
// names as reasoning levels, the earliest-marker search, scratch directory
// name parts and the secret masking of agent stderr tails.
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proto/run_settings.h"

namespace quarn::proto {

// "minimal", "low", "medium", "high", "xhigh"/"x-high", "max"; exact case.
[[nodiscard]] std::optional<ReasoningLevel> variant_reasoning_level(std::string_view name);

// A marker found in a text: its byte position and which marker it was.
struct MarkerMatch {
  std::size_t position;
  std::string_view marker;

  friend bool operator==(const MarkerMatch&, const MarkerMatch&) = default;
};

// Folds the first occurrence at or after `start` of each marker into `best`;
// an earlier position wins, ties keep the earlier marker. `start` must be a
// character boundary no greater than the text's length.
[[nodiscard]] std::optional<MarkerMatch> earliest_marker(std::string_view text, std::size_t start,
                                                         std::span<const std::string_view> markers,
                                                         std::optional<MarkerMatch> best);

// Appends `text` with every character but ASCII letters and digits as "-".
void append_scratch_name_part(std::string& out, std::string_view text);

// Masks credential values in an agent's stderr lines with "[REDACTED]": the
// word after "bearer " or "basic ", the value of "api_key=", and words that
// start with "sk-", "ghp_" or "xox". Token prefixes count only at the start
// of a word, so "task-runner" stays whole.
[[nodiscard]] std::string redact_secrets(std::string_view text);

}  // namespace quarn::proto
