#include "base/unicode.h"

#include <algorithm>
#include <array>

#include "base/internal/unicode_tables.h"
#include "base/utf8.h"

namespace quarn::base {
namespace {

using internal::CaseMapping;
using internal::CategoryRange;
using internal::CodeRange;

bool in_table(const CodeRange* table, std::size_t size, char32_t c) {
  const CodeRange* end = table + size;
  // First range whose upper end is at or above c.
  const CodeRange* it = std::lower_bound(table, end, c, [](const CodeRange& r, char32_t v) { return r.hi < v; });
  return it != end && it->lo <= c;
}

const CaseMapping* find_mapping(const CaseMapping* table, std::size_t size, char32_t c) {
  const CaseMapping* end = table + size;
  const CaseMapping* it = std::lower_bound(table, end, c, [](const CaseMapping& m, char32_t v) { return m.from < v; });
  return it != end && it->from == c ? it : nullptr;
}

void append_mapped(std::string& out, const CaseMapping* m, char32_t c) {
  if (m == nullptr) {
    append_utf8(out, c);
    return;
  }
  for (char32_t t : m->to) {
    if (t == 0) break;
    append_utf8(out, t);
  }
}

constexpr char32_t kCapitalSigma = 0x03A3;

// Final_Sigma: preceded by a cased letter and not followed by one, skipping
// case-ignorable characters on both sides.
bool is_final_sigma(std::string_view s, std::size_t start, std::size_t end) {
  // Look back.
  bool cased_before = false;
  std::size_t i = start;
  while (i > 0) {
    std::size_t j = i - 1;
    while (j > 0 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
    std::size_t p = j;
    const char32_t c = decode_utf8(s, p);
    i = j;
    if (is_case_ignorable(c)) continue;
    cased_before = is_cased(c);
    break;
  }
  if (!cased_before) return false;
  std::size_t p = end;
  while (p < s.size()) {
    const char32_t c = decode_utf8(s, p);
    if (is_case_ignorable(c)) continue;
    return !is_cased(c);
  }
  return true;
}

constexpr std::array<std::string_view, 30> kCategoryNames = {
    "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No", "Pc", "Pd", "Ps", "Pe",
    "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co", "Cn",
};

}  // namespace

GeneralCategory general_category(char32_t c) {
  const CategoryRange* begin = internal::kCategories;
  const CategoryRange* end = begin + internal::kCategoriesSize;
  const CategoryRange* it =
      std::lower_bound(begin, end, c, [](const CategoryRange& r, char32_t v) { return r.hi < v; });
  if (it != end && it->lo <= c) return static_cast<GeneralCategory>(it->category);
  return GeneralCategory::Cn;
}

std::string_view category_name(GeneralCategory cat) { return kCategoryNames[static_cast<std::size_t>(cat)]; }

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return in_table(internal::kWhiteSpace, internal::kWhiteSpaceSize, c);
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return in_table(internal::kAlphabetic, internal::kAlphabeticSize, c);
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return in_table(internal::kNumeric, internal::kNumericSize, c);
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_grapheme_extend(char32_t c) {
  return c >= 0x300 && in_table(internal::kGraphemeExtend, internal::kGraphemeExtendSize, c);
}

bool is_default_ignorable(char32_t c) {
  return c >= 0xAD && in_table(internal::kDefaultIgnorable, internal::kDefaultIgnorableSize, c);
}

bool is_cased(char32_t c) { return in_table(internal::kCased, internal::kCasedSize, c); }

bool is_case_ignorable(char32_t c) { return in_table(internal::kCaseIgnorable, internal::kCaseIgnorableSize, c); }

void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return;
  }
  append_mapped(out, find_mapping(internal::kLowerMappings, internal::kLowerMappingsSize, c), c);
}

void append_upper(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
    return;
  }
  append_mapped(out, find_mapping(internal::kUpperMappings, internal::kUpperMappingsSize, c), c);
}

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    const char32_t c = decode_utf8(s, pos);
    if (c == kCapitalSigma && is_final_sigma(s, start, pos)) {
      append_utf8(out, 0x03C2);
    } else {
      append_lower(out, c);
    }
  }
  return out;
}

std::string to_upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) append_upper(out, decode_utf8(s, pos));
  return out;
}

std::string capitalize_first(std::string_view s) {
  if (s.empty()) return {};
  std::string out;
  std::size_t pos = 0;
  append_upper(out, decode_utf8(s, pos));
  out.append(from_utf8_lossy(s.substr(pos)));
  return out;
}

}  // namespace quarn::base
