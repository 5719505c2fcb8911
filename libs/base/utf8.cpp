#include "base/utf8.h"

namespace quarn::base {
namespace {

inline bool in_range(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// Decodes one sequence at `pos`. On success returns true with the value and
// length; on failure returns false with `len` the length of the maximal
// subpart (the longest prefix that could still have started a valid sequence).
bool decode_one(std::string_view s, std::size_t pos, char32_t& value, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    value = b0;
    len = 1;
    return true;
  }
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (in_range(b0, 0xC2, 0xDF)) {
    need = 1;
    value = b0 & 0x1F;
  } else if (in_range(b0, 0xE0, 0xEF)) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (in_range(b0, 0xF0, 0xF4)) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    len = 1;
    return false;
  }
  len = 1;
  for (std::size_t i = 0; i < need; ++i) {
    if (pos + len >= s.size()) return false;
    const auto b = static_cast<unsigned char>(s[pos + len]);
    const bool ok = i == 0 ? in_range(b, lo, hi) : in_range(b, 0x80, 0xBF);
    if (!ok) return false;
    value = (value << 6) | (b & 0x3F);
    ++len;
  }
  return true;
}

}  // namespace

char32_t decode_utf8(std::string_view s, std::size_t& pos) {
  char32_t value = 0;
  std::size_t len = 0;
  const bool ok = decode_one(s, pos, value, len);
  pos += len;
  return ok ? value : kReplacementChar;
}

void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string utf8_of(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

std::size_t valid_utf8_prefix(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    // ASCII runs are the common case.
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    char32_t value = 0;
    std::size_t len = 0;
    if (!decode_one(s, pos, value, len)) return pos;
    pos += len;
  }
  return s.size();
}

bool is_valid_utf8(std::string_view s) { return valid_utf8_prefix(s) == s.size(); }

std::string from_utf8_lossy(std::string_view s) {
  std::size_t valid = valid_utf8_prefix(s);
  if (valid == s.size()) return std::string(s);
  std::string out(s.substr(0, valid));
  out.reserve(s.size() + 8);
  std::size_t pos = valid;
  while (pos < s.size()) {
    char32_t value = 0;
    std::size_t len = 0;
    if (decode_one(s, pos, value, len)) {
      out.append(s.substr(pos, len));
    } else {
      append_utf8(out, kReplacementChar);
    }
    pos += len;
  }
  return out;
}

std::size_t utf16_length(std::string_view s) {
  std::size_t n = 0;
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if ((b & 0xC0) != 0x80) ++n;  // one unit per scalar ...
    if (b >= 0xF0) ++n;            // ... and a second one for a four-byte scalar
  }
  return n;
}

std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = decode_utf8(s, pos);
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string from_utf16_lossy(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    append_utf8(out, c);  // a lone surrogate becomes U+FFFD here
  }
  return out;
}

}  // namespace quarn::base
