// UTF-8 encoding, decoding, validation and UTF-16 conversions.
//
// Texts inside the system are std::string holding valid UTF-8. Bytes from the
// outside (files, child processes, sockets) become text through
// `from_utf8_lossy` (which replaces every ill-formed sequence with U+FFFD, one
// replacement per maximal subpart, as the Unicode standard recommends) or are
// refused after `is_valid_utf8`.
//
//   std::size_t pos = 0;
//   while (pos < s.size()) { char32_t c = decode_utf8(s, pos); ... }
//
// All functions are pure and safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarn::base {

// The replacement character written in place of ill-formed input.
inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the scalar value starting at `pos` and moves `pos` past it. An
// ill-formed sequence gives U+FFFD and moves past its maximal subpart (at least
// one byte). `pos` must be below `s.size()`.
[[nodiscard]] char32_t decode_utf8(std::string_view s, std::size_t& pos);

// Appends the UTF-8 form of `c`; surrogates and values above U+10FFFF are
// written as U+FFFD.
void append_utf8(std::string& out, char32_t c);

// The UTF-8 form of one scalar value.
[[nodiscard]] std::string utf8_of(char32_t c);

// Whether `s` is well-formed UTF-8 (no surrogates, no overlong forms).
[[nodiscard]] bool is_valid_utf8(std::string_view s);

// The byte offset of the first ill-formed sequence, or `s.size()` when valid.
[[nodiscard]] std::size_t valid_utf8_prefix(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD (maximal subparts).
[[nodiscard]] std::string from_utf8_lossy(std::string_view s);

// Number of UTF-16 code units of valid UTF-8 text (2 per scalar above U+FFFF).
[[nodiscard]] std::size_t utf16_length(std::string_view s);

// UTF-16 form of text; ill-formed input is decoded lossily first.
[[nodiscard]] std::u16string to_utf16(std::string_view s);

// UTF-8 form of UTF-16 code units; each lone surrogate becomes U+FFFD.
[[nodiscard]] std::string from_utf16_lossy(std::u16string_view s);

}  // namespace quarn::base
