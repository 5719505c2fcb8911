// Writing JSON text.
//
// Compact output has no white space; pretty output indents by two spaces and
// puts ": " after keys. Both print numbers one fixed way: integers as they
// are, floating point numbers in their shortest round-trip form ("0.1",
// "1.0", "1e16", "1.5e-7"), and NaN or infinities as null. Strings escape only
// what must be escaped (quote, backslash, control characters).
//
// A value nested deeper than kMaxDepth (json/parse.h), which the reader would
// refuse, is not written: the try_ forms return the error and leave `out` as
// it was; the plain forms throw it. Values read from text never hit this.
#pragma once

#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json/value.h"

namespace quarn::json {

class WriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[nodiscard]] std::expected<std::string, WriteError> try_write(const Value& v);
[[nodiscard]] std::expected<std::string, WriteError> try_write_pretty(const Value& v);
[[nodiscard]] std::expected<void, WriteError> try_write_to(std::string& out, const Value& v);

// Throw WriteError on a value nested too deeply.
[[nodiscard]] std::string write(const Value& v);
[[nodiscard]] std::string write_pretty(const Value& v);
void write_to(std::string& out, const Value& v);

// A JSON string literal for `s`, quotes included.
[[nodiscard]] std::string quote(std::string_view s);
void quote_to(std::string& out, std::string_view s);

// Shortest round-trip text of a double as written in JSON ("1.0", "0.1",
// "1e20"). Not for NaN or infinities.
[[nodiscard]] std::string format_f64(double d);
// The same for a 32-bit float: 0.1f prints as "0.1".
[[nodiscard]] std::string format_f32(float f);
// The double whose JSON text equals the float's shortest text, so an f32
// value stored in a Value prints as the float does.
[[nodiscard]] double f32_as_f64(float f);

}  // namespace quarn::json
