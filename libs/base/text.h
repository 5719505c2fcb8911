// Text helpers shared by every library: Unicode white-space trimming and
// splitting, byte limits cut at character boundaries, character counts, ASCII
// case folding and the quoted debug form of a text.
//
// Conventions: texts are UTF-8; limits are counted in bytes and a text over
// its limit is cut at the last character boundary at or below the limit;
// "white space" is the Unicode White_Space property; case-insensitive matching
// folds ASCII letters only.
//
//   trim("\u00a0 hi \n")                 -> "hi"
//   split_white_space(" a \t b ")        -> {"a", "b"}
//   cut_at_char_boundary("héllo", 2)     -> "h"
//
// All functions are pure and safe from any thread. Returned views point into
// the argument.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::base {

// `s` without leading and trailing white space.
[[nodiscard]] std::string_view trim(std::string_view s);
[[nodiscard]] std::string_view trim_start(std::string_view s);
[[nodiscard]] std::string_view trim_end(std::string_view s);

// Whether `s` is empty or white space only.
[[nodiscard]] bool is_blank(std::string_view s);

// The non-empty pieces of `s` between runs of white space.
[[nodiscard]] std::vector<std::string_view> split_white_space(std::string_view s);

// The pieces of `s` joined by single spaces ("  a \n b " -> "a b").
[[nodiscard]] std::string collapse_white_space(std::string_view s);

// Whether `s` holds a white-space character.
[[nodiscard]] bool contains_white_space(std::string_view s);

// Whether byte offset `index` starts a character (or is the end of `s`).
[[nodiscard]] bool is_char_boundary(std::string_view s, std::size_t index);

// The largest character boundary at or below `index` (clamped to `s.size()`).
[[nodiscard]] std::size_t floor_char_boundary(std::string_view s, std::size_t index);

// The longest prefix of `s` of at most `max_bytes` bytes that ends at a
// character boundary.
[[nodiscard]] std::string_view cut_at_char_boundary(std::string_view s, std::size_t max_bytes);

// The smallest character boundary at or above `index` (clamped to `s.size()`).
[[nodiscard]] std::size_t ceil_char_boundary(std::string_view s, std::size_t index);

// The longest suffix of `s` of at most `max_bytes` bytes that starts at a
// character boundary (a cut inside a character moves forward).
[[nodiscard]] std::string_view tail_at_char_boundary(std::string_view s, std::size_t max_bytes);

// Number of Unicode scalar values of `s`.
[[nodiscard]] std::size_t count_chars(std::string_view s);

// The first `n` characters of `s` (all of it when shorter).
[[nodiscard]] std::string_view first_chars(std::string_view s, std::size_t n);

// The last `n` characters of `s` (all of it when shorter).
[[nodiscard]] std::string_view last_chars(std::string_view s, std::size_t n);

// ASCII case folding; other bytes are kept.
[[nodiscard]] constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
[[nodiscard]] constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
[[nodiscard]] std::string to_ascii_lower(std::string_view s);
[[nodiscard]] std::string to_ascii_upper(std::string_view s);
[[nodiscard]] bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
[[nodiscard]] bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix);
[[nodiscard]] bool ends_with_ignore_ascii_case(std::string_view s, std::string_view suffix);

// Offset of the first occurrence of `needle` in `haystack` ignoring ASCII case,
// or npos.
[[nodiscard]] std::size_t find_ignore_ascii_case(std::string_view haystack, std::string_view needle);

// The quoted form of a text: between double quotes, with \0 \t \r \n \" and
// \\ as two characters and, as \u{hex}, every character that is a control,
// white space other than the space, a grapheme extender (but U+FF9E, U+FF9F),
// default-ignorable, a format character, private-use or unassigned;
// everything else as it is. Ill-formed UTF-8 is decoded lossily first.
[[nodiscard]] std::string debug_quote(std::string_view s);

// A list of texts in debug form: bracketed, ", "-separated, each quoted as by
// debug_quote: ["a", "b\n"].
[[nodiscard]] std::string debug_list(const std::vector<std::string>& items);
[[nodiscard]] std::string debug_list(const std::vector<std::string_view>& items);

}  // namespace quarn::base
