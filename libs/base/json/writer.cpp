#include "base/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/json/parse.h"

namespace quarn::json {

namespace {

// Set when a container would open deeper than kMaxDepth; the writers stop
// descending and the caller discards what was written.
struct Walk {
  bool too_deep = false;
  bool enter(int depth) {
    if (depth > kMaxDepth) too_deep = true;
    return !too_deep;
  }
};

// Lays out the shortest digits the way JSON readers and people expect:
// integral values below 1e16 with ".0", small values as 0.000ddd down to 1e-5,
// the rest as d.ddde<exp>.
std::string layout(const char* sci, size_t len) {
  // `sci` is "d[.ddd]e[+-]XX" (with a leading '-' for negatives).
  std::string out;
  size_t p = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    p = 1;
  }
  std::string digits;
  size_t k = p;
  for (; k < len && sci[k] != 'e'; ++k) {
    if (sci[k] != '.') digits.push_back(sci[k]);
  }
  int exp10 = std::atoi(std::string(sci + k + 1, sci + len).c_str());
  // Value = 0.d1d2...dn * 10^(exp10+1); kk is the position of the decimal point.
  int n = static_cast<int>(digits.size());
  int kk = exp10 + 1;
  if (n <= kk && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(kk - n), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

template <class F>
std::string format_float(F f) {
  if (f == 0) return std::signbit(f) ? "-0.0" : "0.0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  return layout(buf, static_cast<size_t>(r.ptr - buf));
}

void write_number(std::string& out, const Value& v) {
  char buf[32];
  if (v.is_int64()) {
    auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
    out.append(buf, r.ptr);
  } else if (v.is_uint64()) {
    auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
    out.append(buf, r.ptr);
  } else {
    double d = v.get_double();
    if (!std::isfinite(d)) {
      out += "null";
    } else {
      out += format_float(d);
    }
  }
}

// `depth` is the number of containers around `v`.
void write_compact(std::string& out, const Value& v, Walk& walk, int depth) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      write_number(out, v);
      break;
    case boost::json::kind::string:
      quote_to(out, v.get_string());
      break;
    case boost::json::kind::array: {
      if (!walk.enter(depth + 1)) return;
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_compact(out, e, walk, depth + 1);
        if (walk.too_deep) return;
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      if (!walk.enter(depth + 1)) return;
      out.push_back('{');
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        quote_to(out, kv.key());
        out.push_back(':');
        write_compact(out, kv.value(), walk, depth + 1);
        if (walk.too_deep) return;
      }
      out.push_back('}');
      break;
    }
  }
}

void indent(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void write_pretty_to(std::string& out, const Value& v, Walk& walk, int depth) {
  if ((v.is_array() || v.is_object()) && !walk.enter(depth + 1)) return;
  if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& e : a) {
      if (!first) out.push_back(',');
      first = false;
      indent(out, depth + 1);
      write_pretty_to(out, e, walk, depth + 1);
      if (walk.too_deep) return;
    }
    indent(out, depth);
    out.push_back(']');
  } else if (v.is_object()) {
    const auto& o = v.get_object();
    if (o.empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& kv : o) {
      if (!first) out.push_back(',');
      first = false;
      indent(out, depth + 1);
      quote_to(out, kv.key());
      out += ": ";
      write_pretty_to(out, kv.value(), walk, depth + 1);
      if (walk.too_deep) return;
    }
    indent(out, depth);
    out.push_back('}');
  } else {
    write_compact(out, v, walk, depth);
  }
}

WriteError too_deep() {
  return WriteError("recursion limit exceeded: a value nested deeper than " +
                    std::to_string(kMaxDepth) + " levels cannot be written");
}

}  // namespace

std::string format_f64(double d) { return format_float(d); }
std::string format_f32(float f) { return format_float(f); }

double f32_as_f64(float f) {
  if (!std::isfinite(f)) return static_cast<double>(f);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

void quote_to(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;
  for (size_t k = 0; k < s.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(s[k]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, k - run);
    run = k + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  quote_to(out, s);
  return out;
}

std::expected<void, WriteError> try_write_to(std::string& out, const Value& v) {
  size_t start = out.size();
  Walk walk;
  write_compact(out, v, walk, 0);
  if (walk.too_deep) {
    out.resize(start);
    return std::unexpected(too_deep());
  }
  return {};
}

std::expected<std::string, WriteError> try_write(const Value& v) {
  std::string out;
  auto r = try_write_to(out, v);
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

std::expected<std::string, WriteError> try_write_pretty(const Value& v) {
  std::string out;
  Walk walk;
  write_pretty_to(out, v, walk, 0);
  if (walk.too_deep) return std::unexpected(too_deep());
  return out;
}

void write_to(std::string& out, const Value& v) {
  auto r = try_write_to(out, v);
  if (!r) throw std::move(r.error());
}

std::string write(const Value& v) {
  auto r = try_write(v);
  if (!r) throw std::move(r.error());
  return std::move(*r);
}

std::string write_pretty(const Value& v) {
  auto r = try_write_pretty(v);
  if (!r) throw std::move(r.error());
  return std::move(*r);
}

}  // namespace quarn::json
