// Small text helpers shared by the protocol text rules: UTF-8 stepping,
// Unicode white space, ASCII case folding. Internal to quarn_proto.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::proto::internal {

// Decodes the scalar value starting at `pos`; `len` receives its byte length.
// An invalid byte decodes as U+FFFD with length 1, so every byte is visited.
char32_t decode_utf8(std::string_view s, std::size_t pos, std::size_t& len);

// Appends the UTF-8 form of `c`.
void append_utf8(std::string& out, char32_t c);

// The Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Control characters as the rules count them: below 32, or 127 to 159.
inline bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

inline bool is_ascii_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_alnum(unsigned char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Copy with A-Z turned into a-z; every other byte unchanged.
std::string ascii_lower(std::string_view s);

// Trims Unicode white space at both ends.
std::string_view trim_space(std::string_view s);

// Splits at runs of Unicode white space, dropping empty pieces.
std::vector<std::string_view> split_space(std::string_view s);

// Pieces split at Unicode white space, joined with single spaces.
std::string collapse_space(std::string_view s);

// Number of scalar values.
std::size_t char_count(std::string_view s);

// The first `n` scalar values (the whole text when shorter).
std::string_view first_chars(std::string_view s, std::size_t n);

// Byte index of the first character boundary at or after `pos`.
std::size_t next_boundary(std::string_view s, std::size_t pos);

// Byte index of the last character boundary at or below `pos`.
std::size_t prev_boundary(std::string_view s, std::size_t pos);

// Replaces every occurrence of `from` (non-empty) by `to`.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// First character upper-cased with the full Unicode mapping, rest unchanged.
std::string capitalize_first(std::string_view s);

}  // namespace quarn::proto::internal
