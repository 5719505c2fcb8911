// The cursor of the record reader.
//
// An `In` points at one value being read as some record or field type, with
// the source map of the text it came from (if any). Its error builders give
// the system's fixed message forms with the right position:
//
//   in.invalid_type("a string")     "invalid type: integer `7`, expected a string"
//   in.invalid_value("u16")         "invalid value: integer `70000`, expected u16"
//   in.missing_field("id")          "missing field `id`"
//   in.unknown_variant("x", names)  "unknown variant `x`, expected one of `a`, `b`, `c`"
//
// Records are read through json/codec.h; use `In` directly for readers the
// declarative tables cannot express.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.h"
#include "base/json/value.h"

namespace quarn::json {

namespace internal {
struct SourceMap;
struct Span;
}  // namespace internal

class Parsed;

// Where a value comes from: JSON text read in place, a held value, or the
// buffered content of a tagged record (whose errors fall back to the
// position of the whole record).
enum class Origin : uint8_t { kText, kValue, kContent };

class In {
 public:
  // A held value, read without positions.
  explicit In(const Value& v) : v_(&v) {}
  // The root of a parsed text.
  explicit In(const Parsed& p);

  const Value& value() const { return *v_; }
  const Value* operator->() const { return v_; }
  Origin origin() const { return origin_; }

  // The cursor of a child value of this one (an element or an entry).
  In child(const Value& v) const;
  // A cursor whose errors (and its children's) lack positions of their own
  // and take the end of this value instead, as a buffered tagged record's do.
  In as_content() const;

  // Builds an error at this value: scalars report their end, containers the
  // place just before them.
  DecodeError error(std::string message) const;
  // Builds an error at the end of this value (records: after the closing
  // brace).
  DecodeError error_at_end(std::string message) const;

  DecodeError invalid_type(std::string_view expected) const;
  DecodeError invalid_value(std::string_view expected) const;
  DecodeError missing_field(std::string_view key) const;
  DecodeError duplicate_field(std::string_view key, uint32_t after) const;
  DecodeError unknown_variant(std::string_view given,
                              std::span<const std::string_view> expected) const;
  DecodeError unknown_field(std::string_view given,
                            std::span<const std::string_view> expected) const;
  DecodeError invalid_length(size_t given, std::string_view expected) const;

  // The repeated keys of this object as the text had them (empty when none
  // or without text).
  struct Repeat {
    std::string_view key;
    uint32_t ordinal;  // distinct keys read before the repetition
    uint32_t after;    // where the reader stops
  };
  std::vector<Repeat> repeats() const;

  // An error at the first byte of this value, as a reader that peeked at it
  // and refused it reports ("expected value", "trailing characters").
  DecodeError peek_error(std::string message) const;
  DecodeError trailing() const { return peek_error("trailing characters"); }

  // A content cursor (see as_content) over another value, such as the rest
  // of a positional tagged record; errors take this cursor's fallback place.
  In rebind_content(const Value& v) const;

  // What a value is, as messages describe it: "integer `7`", "floating point
  // `1.5`", "string \"a\"", "boolean `true`", "null", "sequence", "map".
  static std::string describe(const Value& v);

 private:
  const Value* v_;
  const internal::SourceMap* map_ = nullptr;
  const internal::Span* span_ = nullptr;
  Origin origin_ = Origin::kValue;
  // kContent: the offset where every error of this subtree is reported.
  uint32_t content_end_ = 0;
  bool content_has_pos_ = false;

  void place(DecodeError& e, uint32_t offset) const;
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// Primitive readers with the fixed expectations ("a string", "a boolean",
// "u64", "i64", "u32", "u16", "u8", "usize", "i32", "f64", "f32").
[[nodiscard]] std::expected<std::string, DecodeError> read_string(const In& in);
[[nodiscard]] std::expected<bool, DecodeError> read_bool(const In& in);
[[nodiscard]] std::expected<uint64_t, DecodeError> read_unsigned(const In& in, uint64_t max,
                                                                 std::string_view name);
[[nodiscard]] std::expected<int64_t, DecodeError> read_signed(const In& in, int64_t min,
                                                              int64_t max, std::string_view name);
[[nodiscard]] std::expected<double, DecodeError> read_f64(const In& in, std::string_view name);

}  // namespace quarn::json
