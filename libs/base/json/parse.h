// Reading JSON text.
//
// `parse` reads one JSON text into a Value and keeps a source map beside it:
// where each value stood in the text and which object keys were repeated. The
// record codec (json/codec.h) uses the map to put " at line L column C" behind
// its messages and to refuse a field given twice, as a streaming reader would.
// `parse_value` is the same reader without the map, for bulk data.
//
// Syntax errors use the fixed message set ("expected value", "EOF while
// parsing an object", "trailing characters", ...) with their position.
// Objects keep their first-seen key order; a repeated key keeps the last value.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "base/json/error.h"
#include "base/json/value.h"

namespace quarn::json {

// Deepest nesting of arrays and objects the reader accepts.
inline constexpr int kMaxDepth = 128;

namespace internal {
struct SourceMap;
}

// A parsed text: the value and where its parts stood. Move-only in effect;
// the map refers to nodes inside `value`, which must not be modified.
class Parsed {
 public:
  Parsed();
  Parsed(Parsed&&) noexcept;
  Parsed& operator=(Parsed&&) noexcept;
  ~Parsed();

  const Value& value() const { return value_; }
  // Takes the value out; the source map is dropped with it.
  Value release() &&;
  const internal::SourceMap* source() const { return map_.get(); }

 private:
  friend std::expected<Parsed, DecodeError> parse(std::string_view);
  Value value_;
  std::unique_ptr<internal::SourceMap> map_;
};

// Parses one JSON text (surrounding white space allowed) keeping positions.
[[nodiscard]] std::expected<Parsed, DecodeError> parse(std::string_view text);

// Parses one JSON text without keeping positions.
[[nodiscard]] std::expected<Value, DecodeError> parse_value(std::string_view text);

}  // namespace quarn::json
