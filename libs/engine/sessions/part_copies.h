// The copy of a transcript segment's parts that is written into a chat
// document: every tool part cleaned for storage (its call sanitised, its
// review's risk cut to 32 characters and its reason to 600).
//
//   auto stored = sanitised_parts(segment.parts);
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "doc/parts.h"

namespace quarn::engine::sessions {

inline constexpr std::size_t kReviewRiskChars = 32;
inline constexpr std::size_t kReviewReasonChars = 600;

// The text when it has at most `n` characters (Unicode scalar values), else
// its first `n` characters and "…".
[[nodiscard]] std::string cut_to_chars(std::string_view text, std::size_t n);

// One pass, one allocation: parts other than tools are copied exactly.
[[nodiscard]] std::vector<doc::MessagePart> sanitised_parts(const std::vector<doc::MessagePart>& parts);

}  // namespace quarn::engine::sessions
