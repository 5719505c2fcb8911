// The error of reading a JSON text or a JSON record.
//
// `message` is the bare problem ("missing field `id`"); `text()` adds where it
// was found (" at line 1 column 8") when the value came from JSON text. The
// messages follow one fixed set of forms throughout the system, so callers
// never format them by hand: the parser and the record codec produce them.
#pragma once

#include <cstdint>
#include <string>

namespace quarn::json {

struct DecodeError {
  std::string message;
  // 1-based line; 0 when the value did not come from text.
  uint32_t line = 0;
  // Column of the last character read on that line (0 when before the first).
  uint32_t column = 0;

  bool has_position() const { return line != 0; }
  // The message, with " at line L column C" behind it when it has a position.
  std::string text() const;
};

}  // namespace quarn::json
