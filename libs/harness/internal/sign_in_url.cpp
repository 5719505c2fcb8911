#include "harness/internal/sign_in_url.h"

#include <algorithm>

#include "base/unicode.h"
#include "base/utf8.h"

namespace quarn::harness::internal {

std::optional<std::string> sign_in_url(std::string_view line) {
  const std::size_t start = std::min(line.find("https://"), line.find("http://"));
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t pos = start;
  while (pos < line.size()) {
    std::size_t next = pos;
    const char32_t c = base::decode_utf8(line, next);
    if (base::is_white_space(c)) break;
    pos = next;
  }
  return std::string(line.substr(start, pos - start));
}

}  // namespace quarn::harness::internal
