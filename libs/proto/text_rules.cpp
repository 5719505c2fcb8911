#include "proto/text_rules.h"

#include "proto/internal/text.h"

namespace quarn::proto {
namespace {

std::optional<uint64_t> parse_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<std::array<uint64_t, 3>> version_triple(std::string_view text) {
  std::string_view t = internal::trim_space(text);
  std::size_t a = t.find('.');
  if (a == std::string_view::npos) return std::nullopt;
  std::size_t b = t.find('.', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  auto major = parse_u64(t.substr(0, a));
  auto minor = parse_u64(t.substr(a + 1, b - a - 1));
  std::string_view third = t.substr(b + 1);
  auto patch = parse_u64(third.substr(0, third.find_first_of("-+")));
  if (!major || !minor || !patch) return std::nullopt;
  return std::array<uint64_t, 3>{*major, *minor, *patch};
}

std::string clean_bracket_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len;
    char32_t c = internal::decode_utf8(text, i, len);
    if (c == '[' || c == ']' || internal::is_control(c)) {
      out.push_back(' ');
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace quarn::proto
