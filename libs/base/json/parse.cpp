#include "base/json/parse.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "base/json/internal/source_map.h"
#include "base/utf8.h"

namespace quarn::json {

std::string DecodeError::text() const {
  if (!has_position()) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace internal {

const Span* SourceMap::span_of(const Value& v) const {
  auto it = spans.find(&v);
  return it == spans.end() ? nullptr : &it->second;
}

void SourceMap::locate(uint32_t offset, DecodeError& e) const {
  // The last line that starts at or before `offset`.
  auto it = std::upper_bound(line_starts.begin(), line_starts.end(), offset);
  size_t line = static_cast<size_t>(it - line_starts.begin());  // 1-based
  e.line = static_cast<uint32_t>(line);
  e.column = offset - line_starts[line - 1];
}

}  // namespace internal

namespace {

// Arrays and objects nest at most 127 levels, the outermost counted as the first.
constexpr int kDepthLimit = 127;

using internal::Span;

class Parser {
 public:
  Parser(std::string_view text, internal::SourceMap* map) : s_(text), map_(map) {}

  std::expected<Value, DecodeError> run(Span* root_span) {
    skip_ws();
    Span span;
    auto v = value(span);
    if (!v) return std::unexpected(std::move(err_));
    skip_ws();
    if (i_ < s_.size()) {
      fail_peek("trailing characters");
      return std::unexpected(std::move(err_));
    }
    if (root_span) *root_span = span;
    return std::move(*v);
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
  int depth_ = 0;
  internal::SourceMap* map_;
  DecodeError err_;

  // Errors at the last consumed byte.
  std::nullopt_t fail(std::string msg) { return fail_at(i_, std::move(msg)); }
  // Errors at the byte about to be read.
  std::nullopt_t fail_peek(std::string msg) {
    return fail_at(std::min(s_.size(), i_ + 1), std::move(msg));
  }
  std::nullopt_t fail_at(size_t offset, std::string msg) {
    err_.message = std::move(msg);
    // Count lines directly: errors are rare, the map may not exist.
    uint32_t line = 1;
    size_t line_start = 0;
    for (size_t k = 0; k < offset && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    err_.line = line;
    err_.column = static_cast<uint32_t>(offset - line_start);
    return std::nullopt;
  }

  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++i_;
      } else {
        break;
      }
    }
  }

  std::optional<Value> value(Span& span) {
    span.start = static_cast<uint32_t>(i_);
    if (i_ >= s_.size()) return fail_peek("EOF while parsing a value");
    std::optional<Value> out;
    switch (s_[i_]) {
      case '{':
        out = object();
        break;
      case '[':
        out = array();
        break;
      case '"': {
        ++i_;
        std::string str;
        if (!string(str)) return std::nullopt;
        out = Value(boost::json::string(str));
        break;
      }
      case 't':
        out = ident("true", Value(true));
        break;
      case 'f':
        out = ident("false", Value(false));
        break;
      case 'n':
        out = ident("null", Value(nullptr));
        break;
      default:
        if (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')) {
          out = number();
        } else {
          return fail_peek("expected value");
        }
    }
    span.end = static_cast<uint32_t>(i_);
    return out;
  }

  std::optional<Value> ident(std::string_view word, Value v) {
    ++i_;
    for (size_t k = 1; k < word.size(); ++k) {
      if (i_ >= s_.size()) return fail("EOF while parsing a value");
      if (s_[i_] != word[k]) {
        ++i_;
        return fail("expected ident");
      }
      ++i_;
    }
    return v;
  }

  std::optional<Value> number() {
    size_t start = i_;
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    if (i_ >= s_.size()) return fail("EOF while parsing a value");
    if (s_[i_] == '0') {
      ++i_;
      if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') return fail_peek("invalid number");
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    } else {
      return fail_peek("invalid number");
    }
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= s_.size()) return fail("EOF while parsing a value");
      if (!(s_[i_] >= '0' && s_[i_] <= '9')) return fail_peek("invalid number");
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) return fail("EOF while parsing a value");
      if (!(s_[i_] >= '0' && s_[i_] <= '9')) return fail_peek("invalid number");
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    const char* b = s_.data() + start;
    const char* e = s_.data() + i_;
    if (!is_float) {
      if (negative) {
        int64_t v = 0;
        auto r = std::from_chars(b, e, v);
        if (r.ec == std::errc() && r.ptr == e) return Value(v);
      } else {
        uint64_t v = 0;
        auto r = std::from_chars(b, e, v);
        if (r.ec == std::errc() && r.ptr == e) {
          if (v <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<int64_t>(v));
          return Value(v);
        }
      }
      // Integers beyond 64 bits are read as floating point numbers.
    }
    double d = 0;
    auto r = std::from_chars(b, e, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is refused.
      std::string digits(b, e);
      double approx = std::strtod(digits.c_str(), nullptr);
      if (std::isinf(approx)) return fail("number out of range");
      d = approx;
    } else if (r.ec != std::errc()) {
      return fail("invalid number");
    }
    if (std::isinf(d)) return fail("number out of range");
    return Value(d);
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) {
        fail("EOF while parsing a string");
        return false;
      }
      int h = hex(s_[i_]);
      ++i_;
      if (h < 0) {
        fail("invalid escape");
        return false;
      }
      out = out * 16 + static_cast<uint32_t>(h);
    }
    return true;
  }

  // Length of a valid UTF-8 sequence starting at `p`, or 0.
  size_t utf8_len(size_t p) const {
    auto u = [&](size_t k) { return static_cast<unsigned char>(s_[k]); };
    unsigned char c = u(p);
    size_t n = s_.size() - p;
    if (c >= 0xC2 && c <= 0xDF) return n >= 2 && (u(p + 1) & 0xC0) == 0x80 ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (n < 3 || (u(p + 1) & 0xC0) != 0x80 || (u(p + 2) & 0xC0) != 0x80) return 0;
      if (c == 0xE0 && u(p + 1) < 0xA0) return 0;
      if (c == 0xED && u(p + 1) >= 0xA0) return 0;
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (n < 4 || (u(p + 1) & 0xC0) != 0x80 || (u(p + 2) & 0xC0) != 0x80 ||
          (u(p + 3) & 0xC0) != 0x80)
        return 0;
      if (c == 0xF0 && u(p + 1) < 0x90) return 0;
      if (c == 0xF4 && u(p + 1) >= 0x90) return 0;
      return 4;
    }
    return 0;
  }

  // Reads a string body; the opening quote is consumed.
  bool string(std::string& out) {
    while (true) {
      size_t run = i_;
      while (i_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      out.append(s_.data() + run, i_ - run);
      if (i_ >= s_.size()) {
        fail("EOF while parsing a string");
        return false;
      }
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c >= 0x80) {
        size_t n = utf8_len(i_);
        if (n == 0) {
          ++i_;
          fail("invalid unicode code point");
          return false;
        }
        out.append(s_.data() + i_, n);
        i_ += n;
        continue;
      }
      if (c < 0x20) {
        ++i_;
        fail("control character (\\u0000-\\u001F) found while parsing a string");
        return false;
      }
      // Escape.
      ++i_;
      if (i_ >= s_.size()) {
        fail("EOF while parsing a string");
        return false;
      }
      char e = s_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail("lone leading surrogate in hex escape");
            return false;
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
              if (i_ >= s_.size() || (i_ + 1 >= s_.size() && s_[i_] == '\\')) {
                fail("EOF while parsing a string");
              } else {
                fail("unexpected end of hex escape");
              }
              return false;
            }
            i_ += 2;
            uint32_t lo = 0;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) {
              fail("lone leading surrogate in hex escape");
              return false;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          base::append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          fail("invalid escape");
          return false;
      }
    }
  }

  std::optional<Value> array() {
    if (++depth_ > kDepthLimit) return fail("recursion limit exceeded");
    ++i_;  // [
    std::vector<std::pair<Value, Span>> items;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
    } else {
      while (true) {
        skip_ws();
        if (i_ >= s_.size()) return fail_peek("EOF while parsing a list");
        if (s_[i_] == ']') return fail_peek("trailing comma");
        Span sp;
        auto v = value(sp);
        if (!v) return std::nullopt;
        items.emplace_back(std::move(*v), sp);
        skip_ws();
        if (i_ >= s_.size()) return fail_peek("EOF while parsing a list");
        if (s_[i_] == ',') {
          ++i_;
          continue;
        }
        if (s_[i_] == ']') {
          ++i_;
          break;
        }
        return fail_peek("expected `,` or `]`");
      }
    }
    --depth_;
    Array arr;
    arr.reserve(items.size());
    for (auto& [v, sp] : items) arr.push_back(std::move(v));
    Value out(std::move(arr));
    if (map_) {
      const Array& placed = out.get_array();
      for (size_t k = 0; k < items.size(); ++k) map_->spans[&placed[k]] = items[k].second;
    }
    return out;
  }

  std::optional<Value> object() {
    if (++depth_ > kDepthLimit) return fail("recursion limit exceeded");
    ++i_;  // {
    struct Entry {
      std::string key;
      Value value;
      Span span;
    };
    std::vector<Entry> entries;
    std::vector<internal::RepeatedKey> repeated;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
    } else {
      while (true) {
        skip_ws();
        if (i_ >= s_.size()) return fail_peek("EOF while parsing an object");
        if (s_[i_] == '}') return fail_peek("trailing comma");
        if (s_[i_] != '"') return fail_peek("key must be a string");
        ++i_;
        std::string key;
        if (!string(key)) return std::nullopt;
        size_t key_end = i_;
        skip_ws();
        if (i_ >= s_.size()) return fail_peek("EOF while parsing an object");
        if (s_[i_] != ':') return fail_peek("expected `:`");
        ++i_;
        skip_ws();
        Span sp;
        auto v = value(sp);
        if (!v) return std::nullopt;
        auto same = std::find_if(entries.begin(), entries.end(),
                                 [&](const Entry& en) { return en.key == key; });
        if (same != entries.end()) {
          if (map_) {
            // A streaming reader stops right after the repeated key and the
            // white space behind it.
            size_t after = key_end;
            while (after < s_.size() && (s_[after] == ' ' || s_[after] == '\n' ||
                                         s_[after] == '\t' || s_[after] == '\r'))
              ++after;
            repeated.push_back({key, static_cast<uint32_t>(entries.size()),
                                static_cast<uint32_t>(after)});
          }
          same->value = std::move(*v);
          same->span = sp;
        } else {
          entries.push_back({std::move(key), std::move(*v), sp});
        }
        skip_ws();
        if (i_ >= s_.size()) return fail_peek("EOF while parsing an object");
        if (s_[i_] == ',') {
          ++i_;
          continue;
        }
        if (s_[i_] == '}') {
          ++i_;
          break;
        }
        return fail_peek("expected `,` or `}`");
      }
    }
    --depth_;
    Object obj;
    obj.reserve(entries.size());
    for (auto& en : entries) obj.emplace(en.key, std::move(en.value));
    Value out(std::move(obj));
    if (map_) {
      const Object& placed = out.get_object();
      for (auto& en : entries) map_->spans[placed.if_contains(en.key)] = en.span;
      if (!repeated.empty()) map_->repeated[&*placed.begin()] = std::move(repeated);
    }
    return out;
  }
};

}  // namespace

Parsed::Parsed() = default;
Parsed::Parsed(Parsed&&) noexcept = default;
Parsed& Parsed::operator=(Parsed&&) noexcept = default;
Parsed::~Parsed() = default;

Value Parsed::release() && {
  map_.reset();
  return std::move(value_);
}

std::expected<Parsed, DecodeError> parse(std::string_view text) {
  auto map = std::make_unique<internal::SourceMap>();
  map->line_starts.push_back(0);
  for (size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '\n') map->line_starts.push_back(static_cast<uint32_t>(k + 1));
  }
  Parser p(text, map.get());
  auto v = p.run(&map->root);
  if (!v) return std::unexpected(std::move(v.error()));
  Parsed out;
  out.value_ = std::move(*v);
  out.map_ = std::move(map);
  return out;
}

std::expected<Value, DecodeError> parse_value(std::string_view text) {
  Parser p(text, nullptr);
  return p.run(nullptr);
}

}  // namespace quarn::json
