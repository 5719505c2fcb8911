// Character-level difference of two texts, as edits over Unicode scalar
// positions, so that a rewritten text changes only the stretches that differ.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::doc::internal {

struct TextEdit {
  enum class Kind { Delete, Insert } kind;
  // Position in scalars, in the text as it stands when the edit is applied
  // (edits are ordered so that each can be applied in turn).
  std::size_t pos;
  // Number of scalars deleted (Delete).
  std::size_t len = 0;
  // Text inserted (Insert).
  std::string text;
};

// The scalars of a UTF-8 text (ill-formed sequences become U+FFFD), and back.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);

// Edits turning `from` into `to` (shortest edit script, no time limit).
std::vector<TextEdit> diff_text(std::string_view from, std::string_view to);

}  // namespace quarn::doc::internal
