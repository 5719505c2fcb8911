#include "base/text.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "base/utf8.h"

namespace quarn::base {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Offset of the start of the character that ends at `end`.
std::size_t prev_char_start(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && is_continuation(s[i]) && end - i < 4) --i;
  return i;
}

}  // namespace

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!is_white_space(decode_utf8(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    const std::size_t start = prev_char_start(s, end);
    std::size_t p = start;
    const char32_t c = decode_utf8(s, p);
    if (p != end || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim_start(s).empty(); }

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  std::size_t piece = std::string_view::npos;
  while (pos < s.size()) {
    const std::size_t start = pos;
    const bool space = is_white_space(decode_utf8(s, pos));
    if (space && piece != std::string_view::npos) {
      out.push_back(s.substr(piece, start - piece));
      piece = std::string_view::npos;
    } else if (!space && piece == std::string_view::npos) {
      piece = start;
    }
  }
  if (piece != std::string_view::npos) out.push_back(s.substr(piece));
  return out;
}

std::string collapse_white_space(std::string_view s) {
  std::string out;
  for (std::string_view piece : split_white_space(s)) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  return out;
}

bool contains_white_space(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (is_white_space(decode_utf8(s, pos))) return true;
  }
  return false;
}

bool is_char_boundary(std::string_view s, std::size_t index) {
  if (index == 0 || index == s.size()) return true;
  if (index > s.size()) return false;
  return !is_continuation(s[index]);
}

std::size_t floor_char_boundary(std::string_view s, std::size_t index) {
  if (index >= s.size()) return s.size();
  while (index > 0 && is_continuation(s[index])) --index;
  return index;
}

std::string_view cut_at_char_boundary(std::string_view s, std::size_t max_bytes) {
  return s.substr(0, floor_char_boundary(s, max_bytes));
}

std::size_t ceil_char_boundary(std::string_view s, std::size_t index) {
  if (index >= s.size()) return s.size();
  while (index < s.size() && is_continuation(s[index])) ++index;
  return index;
}

std::string_view tail_at_char_boundary(std::string_view s, std::size_t max_bytes) {
  if (max_bytes >= s.size()) return s;
  return s.substr(ceil_char_boundary(s, s.size() - max_bytes));
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    (void)decode_utf8(s, pos);
    ++n;
  }
  return n;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) (void)decode_utf8(s, pos);
  return s.substr(0, pos);
}

std::string_view last_chars(std::string_view s, std::size_t n) {
  std::size_t start = s.size();
  for (std::size_t i = 0; i < n && start > 0; ++i) start = prev_char_start(s, start);
  return s.substr(start);
}

std::string to_ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string to_ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equals_ignore_ascii_case(s.substr(0, prefix.size()), prefix);
}

bool ends_with_ignore_ascii_case(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && equals_ignore_ascii_case(s.substr(s.size() - suffix.size()), suffix);
}

std::size_t find_ignore_ascii_case(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (equals_ignore_ascii_case(haystack.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    const char32_t c = decode_utf8(s, pos);
    switch (c) {
      case 0: out.append("\\0"); continue;
      case '\t': out.append("\\t"); continue;
      case '\r': out.append("\\r"); continue;
      case '\n': out.append("\\n"); continue;
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // Half-width katakana sound marks extend graphemes but stand as letters.
    const bool extends = is_grapheme_extend(c) && c != 0xFF9E && c != 0xFF9F;
    bool escape = extends || is_white_space(c) || is_default_ignorable(c);
    if (!escape) {
      switch (general_category(c)) {
        case GeneralCategory::Cc:
        case GeneralCategory::Cf:
        case GeneralCategory::Cs:
        case GeneralCategory::Co:
        case GeneralCategory::Cn:
          escape = true;
          break;
        default:
          break;
      }
    }
    if (escape) {
      out.append(fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c)));
    } else if (c == kReplacementChar) {
      append_utf8(out, c);  // may stand for ill-formed input
    } else {
      out.append(s.substr(start, pos - start));
    }
  }
  out.push_back('"');
  return out;
}

namespace {

template <class Items>
std::string debug_list_of(const Items& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(debug_quote(items[i]));
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::string debug_list(const std::vector<std::string>& items) { return debug_list_of(items); }
std::string debug_list(const std::vector<std::string_view>& items) { return debug_list_of(items); }

}  // namespace quarn::base
