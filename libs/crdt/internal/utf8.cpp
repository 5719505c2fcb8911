#include "crdt/internal/utf8.h"

#include "base/utf8.h"

namespace quarn::crdt::internal {

namespace {
// Decodes one scalar at s[i]; returns its length, or 0 when invalid.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t* out) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  std::size_t n;
  char32_t c;
  if ((b0 & 0xe0) == 0xc0) {
    n = 2;
    c = b0 & 0x1f;
  } else if ((b0 & 0xf0) == 0xe0) {
    n = 3;
    c = b0 & 0x0f;
  } else if ((b0 & 0xf8) == 0xf0) {
    n = 4;
    c = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3f);
  }
  static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[n] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  *out = c;
  return n;
}
}  // namespace

std::size_t utf8_decode_append(std::u32string& out, std::string_view s) {
  const std::size_t start = out.size();
  // ASCII, the common case, needs no decoding.
  std::size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  out.append(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(i));
  while (i < s.size()) {
    char32_t c;
    std::size_t n = decode_one(s, i, &c);
    if (n == 0) {
      out.push_back(0xfffd);
      i += 1;
    } else {
      out.push_back(c);
      i += n;
    }
  }
  return out.size() - start;
}

std::u32string utf8_decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  utf8_decode_append(out, s);
  return out;
}

void utf8_append(std::string& out, char32_t c) { base::append_utf8(out, c); }

std::string utf8_encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) utf8_append(out, c);
  return out;
}

bool utf8_valid(std::string_view s, std::size_t* scalars) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    std::size_t k = decode_one(s, i, &c);
    if (k == 0) return false;
    i += k;
    ++n;
  }
  *scalars = n;
  return true;
}

}  // namespace quarn::crdt::internal
