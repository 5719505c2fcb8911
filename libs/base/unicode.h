// Unicode character properties and case mappings (Unicode 15.0 tables).
//
// The classification matches the usual library meanings: `is_white_space` is
// the White_Space property, `is_alphanumeric` is Alphabetic or a numeric
// general category (Nd, Nl, No), case mappings are the full, language-neutral
// mappings (one character may map to several: "ß" upper-cases to "SS").
//
// All functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quarn::base {

// The general category of a code point; unassigned code points are Cn.
enum class GeneralCategory : std::uint8_t {
  Lu, Ll, Lt, Lm, Lo, Mn, Mc, Me, Nd, Nl, No,
  Pc, Pd, Ps, Pe, Pi, Pf, Po, Sm, Sc, Sk, So,
  Zs, Zl, Zp, Cc, Cf, Cs, Co, Cn,
};

[[nodiscard]] GeneralCategory general_category(char32_t c);

// The two-letter name of a category ("Lu", "Cn", ...).
[[nodiscard]] std::string_view category_name(GeneralCategory cat);

// White_Space: tab, line feed, vertical tab, form feed, carriage return,
// space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000.
[[nodiscard]] bool is_white_space(char32_t c);

// The derived Alphabetic property.
[[nodiscard]] bool is_alphabetic(char32_t c);

// General category Nd, Nl or No.
[[nodiscard]] bool is_numeric(char32_t c);

// Alphabetic or numeric.
[[nodiscard]] bool is_alphanumeric(char32_t c);

// General category Cc (U+0000..U+001F, U+007F..U+009F).
[[nodiscard]] bool is_control(char32_t c);

[[nodiscard]] bool is_grapheme_extend(char32_t c);
[[nodiscard]] bool is_default_ignorable(char32_t c);
[[nodiscard]] bool is_cased(char32_t c);
[[nodiscard]] bool is_case_ignorable(char32_t c);

// Appends the full lower-case / upper-case mapping of one character.
void append_lower(std::string& out, char32_t c);
void append_upper(std::string& out, char32_t c);

// Full Unicode lower-casing of a text, with the final-sigma rule (a capital
// sigma ending a word becomes "ς"). Ill-formed input is decoded lossily.
[[nodiscard]] std::string to_lower(std::string_view s);

// Full Unicode upper-casing of a text.
[[nodiscard]] std::string to_upper(std::string_view s);

// The text with its first character upper-cased (full mapping) and the rest
// unchanged: "plus" gives "Plus", "ßa" gives "SSa".
[[nodiscard]] std::string capitalize_first(std::string_view s);

}  // namespace quarn::base
