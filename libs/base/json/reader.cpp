#include "base/json/reader.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "base/utf8.h"

#include "base/json/internal/source_map.h"
#include "base/json/parse.h"
#include "base/json/writer.h"

namespace quarn::json {

In::In(const Parsed& p) : v_(&p.value()), map_(p.source()), origin_(Origin::kText) {
  if (map_) span_ = &map_->root;
}

In In::child(const Value& v) const {
  In c(v);
  c.origin_ = origin_;
  c.map_ = map_;
  c.content_end_ = content_end_;
  c.content_has_pos_ = content_has_pos_;
  if (origin_ == Origin::kText && map_) c.span_ = map_->span_of(v);
  return c;
}

In In::as_content() const {
  In c = *this;
  if (origin_ == Origin::kContent) return c;
  c.origin_ = Origin::kContent;
  if (origin_ == Origin::kText && span_) {
    c.content_end_ = span_->end;
    c.content_has_pos_ = true;
  }
  return c;
}

void In::place(DecodeError& e, uint32_t offset) const {
  if (map_) map_->locate(offset, e);
}

DecodeError In::error(std::string message) const {
  DecodeError e{std::move(message)};
  if (origin_ == Origin::kContent) {
    if (content_has_pos_) place(e, content_end_);
  } else if (origin_ == Origin::kText && span_) {
    bool container = v_->is_array() || v_->is_object();
    place(e, container ? span_->start : span_->end);
  }
  return e;
}

DecodeError In::error_at_end(std::string message) const {
  DecodeError e{std::move(message)};
  if (origin_ == Origin::kContent) {
    if (content_has_pos_) place(e, content_end_);
  } else if (origin_ == Origin::kText && span_) {
    place(e, span_->end);
  }
  return e;
}

namespace {

// What a debug rendering shows as it is: not a control, format, surrogate,
// private-use, unassigned or separator character (but the space), and not a
// combining mark.
bool printable(char32_t c) {
  using G = base::GeneralCategory;
  switch (base::general_category(c)) {
    case G::Cc: case G::Cf: case G::Cs: case G::Co: case G::Cn: case G::Zl: case G::Zp:
      return false;
    case G::Zs:
      return c == ' ';
    default:
      return !base::is_grapheme_extend(c);
  }
}

}  // namespace

std::string In::describe(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return v.get_bool() ? "boolean `true`" : "boolean `false`";
    case boost::json::kind::int64:
      return "integer `" + std::to_string(v.get_int64()) + "`";
    case boost::json::kind::uint64:
      return "integer `" + std::to_string(v.get_uint64()) + "`";
    case boost::json::kind::double_:
      return "floating point `" + format_f64(v.get_double()) + "`";
    case boost::json::kind::string: {
      // Debug-style quoting: quotes, backslashes and the usual control
      // characters by their letter; anything else that does not print (other
      // controls, format and separator characters, combining marks,
      // unassigned code points) as \u{hex}.
      std::string out = "string \"";
      const std::string_view text(v.get_string());
      for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t c = base::decode_utf8(text, pos);
        switch (c) {
          case '"': out += "\\\""; continue;
          case '\\': out += "\\\\"; continue;
          case '\n': out += "\\n"; continue;
          case '\r': out += "\\r"; continue;
          case '\t': out += "\\t"; continue;
          case '\0': out += "\\0"; continue;
          default: break;
        }
        if (printable(c)) {
          out.append(text.substr(start, pos - start));
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        }
      }
      out += "\"";
      return out;
    }
    case boost::json::kind::array:
      return "sequence";
    case boost::json::kind::object:
      return "map";
  }
  return "value";
}

DecodeError In::invalid_type(std::string_view expected) const {
  return error("invalid type: " + describe(*v_) + ", expected " + std::string(expected));
}

DecodeError In::invalid_value(std::string_view expected) const {
  return error("invalid value: " + describe(*v_) + ", expected " + std::string(expected));
}

DecodeError In::missing_field(std::string_view key) const {
  return error_at_end("missing field `" + std::string(key) + "`");
}

DecodeError In::duplicate_field(std::string_view key, uint32_t after) const {
  DecodeError e{"duplicate field `" + std::string(key) + "`"};
  if (origin_ == Origin::kContent) {
    if (content_has_pos_) place(e, content_end_);
  } else if (origin_ == Origin::kText && map_) {
    place(e, after);
  }
  return e;
}

std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) {
    return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  }
  out = "one of ";
  for (size_t k = 0; k < names.size(); ++k) {
    if (k) out += ", ";
    out += "`";
    out += names[k];
    out += "`";
  }
  return out;
}

DecodeError In::unknown_variant(std::string_view given,
                                std::span<const std::string_view> expected) const {
  std::string msg = "unknown variant `" + std::string(given) + "`, ";
  msg += expected.empty() ? "there are no variants" : "expected " + one_of(expected);
  return error(std::move(msg));
}

DecodeError In::unknown_field(std::string_view given,
                              std::span<const std::string_view> expected) const {
  std::string msg = "unknown field `" + std::string(given) + "`, ";
  msg += expected.empty() ? "there are no fields" : "expected " + one_of(expected);
  return error(std::move(msg));
}

DecodeError In::invalid_length(size_t given, std::string_view expected) const {
  return error_at_end("invalid length " + std::to_string(given) + ", expected " +
                      std::string(expected));
}

std::vector<In::Repeat> In::repeats() const {
  std::vector<Repeat> scratch;
  if (origin_ == Origin::kValue || !map_ || !v_->is_object()) return {};
  if (v_->get_object().empty()) return {};
  auto it = map_->repeated.find(&*v_->get_object().begin());
  if (it == map_->repeated.end()) return {};
  for (const auto& r : it->second) scratch.push_back({r.key, r.ordinal, r.after});
  return scratch;
}

In In::rebind_content(const Value& v) const {
  In c = as_content();
  c.v_ = &v;
  c.span_ = nullptr;
  return c;
}

DecodeError In::peek_error(std::string message) const {
  DecodeError e{std::move(message)};
  if (origin_ == Origin::kContent) {
    if (content_has_pos_) place(e, content_end_);
  } else if (origin_ == Origin::kText && span_) {
    place(e, span_->start + 1);
  }
  return e;
}

std::expected<std::string, DecodeError> read_string(const In& in) {
  if (!in->is_string()) return std::unexpected(in.invalid_type("a string"));
  return std::string(in->get_string());
}

std::expected<bool, DecodeError> read_bool(const In& in) {
  if (!in->is_bool()) return std::unexpected(in.invalid_type("a boolean"));
  return in->get_bool();
}

std::expected<uint64_t, DecodeError> read_unsigned(const In& in, uint64_t max,
                                                   std::string_view name) {
  const Value& v = in.value();
  if (v.is_int64()) {
    int64_t n = v.get_int64();
    if (n < 0 || static_cast<uint64_t>(n) > max) return std::unexpected(in.invalid_value(name));
    return static_cast<uint64_t>(n);
  }
  if (v.is_uint64()) {
    if (v.get_uint64() > max) return std::unexpected(in.invalid_value(name));
    return v.get_uint64();
  }
  return std::unexpected(in.invalid_type(name));
}

std::expected<int64_t, DecodeError> read_signed(const In& in, int64_t min, int64_t max,
                                                std::string_view name) {
  const Value& v = in.value();
  if (v.is_int64()) {
    int64_t n = v.get_int64();
    if (n < min || n > max) return std::unexpected(in.invalid_value(name));
    return n;
  }
  if (v.is_uint64()) {
    if (v.get_uint64() > static_cast<uint64_t>(max)) return std::unexpected(in.invalid_value(name));
    return static_cast<int64_t>(v.get_uint64());
  }
  return std::unexpected(in.invalid_type(name));
}

std::expected<double, DecodeError> read_f64(const In& in, std::string_view name) {
  const Value& v = in.value();
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return std::unexpected(in.invalid_type(name));
}

}  // namespace quarn::json
