// Text helpers of the protocol text rules, on top of base's UTF-8 and
// Unicode helpers. Internal to quarn_proto.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace quarn::proto::internal {

// Decodes the scalar value starting at `pos`; `len` receives its byte length
// (an ill-formed sequence decodes as U+FFFD over its maximal subpart).
inline char32_t decode_utf8(std::string_view s, std::size_t pos, std::size_t& len) {
  std::size_t next = pos;
  char32_t c = base::decode_utf8(s, next);
  len = next - pos;
  return c;
}

inline bool is_unicode_space(char32_t c) { return base::is_white_space(c); }

// Control characters as the rules count them: below 32, or 127 to 159.
inline bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

inline bool is_ascii_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_alnum(unsigned char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
inline char ascii_lower(char c) { return base::ascii_lower(c); }
inline std::string ascii_lower(std::string_view s) { return base::to_ascii_lower(s); }

inline std::string_view trim_space(std::string_view s) { return base::trim(s); }
inline std::vector<std::string_view> split_space(std::string_view s) { return base::split_white_space(s); }
inline std::string collapse_space(std::string_view s) { return base::collapse_white_space(s); }
inline std::size_t char_count(std::string_view s) { return base::count_chars(s); }
inline std::string_view first_chars(std::string_view s, std::size_t n) { return base::first_chars(s, n); }
inline std::size_t next_boundary(std::string_view s, std::size_t pos) { return base::ceil_char_boundary(s, pos); }
inline std::string capitalize_first(std::string_view s) { return base::capitalize_first(s); }

// Replaces every occurrence of `from` (non-empty) by `to`.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

}  // namespace quarn::proto::internal
