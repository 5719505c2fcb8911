#include "proto/mention_link.h"

#include "base/unicode.h"
#include "base/utf8.h"

namespace quarn::proto {

std::string escape_link_label(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\\' || c == '[' || c == ']' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::optional<std::string> unescape_link_label(std::string_view label) {
  if (label.empty()) return std::nullopt;
  std::string out;
  out.reserve(label.size());
  std::size_t pos = 0;
  while (pos < label.size()) {
    char c = label[pos];
    if (c == '\\') {
      if (pos + 1 >= label.size()) return std::nullopt;
      char next = label[pos + 1];
      if (next != '\\' && next != '[' && next != ']' && next != '`') return std::nullopt;
      out.push_back(next);
      pos += 2;
      continue;
    }
    if (c == '[' || c == ']' || c == '`') return std::nullopt;
    std::size_t start = pos;
    char32_t ch = base::decode_utf8(label, pos);
    // Ill-formed bytes decode as U+FFFD, which is no control character: they
    // pass through as they were.
    if (base::is_control(ch)) return std::nullopt;
    out.append(label.substr(start, pos - start));
  }
  return out;
}

}  // namespace quarn::proto
