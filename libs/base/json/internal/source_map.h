// Where the values of a parsed JSON text stood. Used by the record reader.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json/error.h"
#include "base/json/value.h"

namespace quarn::json::internal {

// Byte offsets into the text: `start` is the value's first byte, `end` one
// past its last.
struct Span {
  uint32_t start = 0;
  uint32_t end = 0;
};

// A key that stood again in the same object. `ordinal` is the number of
// distinct keys read before it; `after` the offset just past the repeated
// key (and the white space behind it), where a streaming reader would stop.
struct RepeatedKey {
  std::string key;
  uint32_t ordinal = 0;
  uint32_t after = 0;
};

struct SourceMap {
  std::vector<uint32_t> line_starts;  // offset of the first byte of each line
  Span root;
  // Where each node stood, by node address: filled in parse order, then
  // sorted once (finish) and searched. A later entry for the same address
  // (a value that replaced a repeated key's first one) wins.
  std::vector<std::pair<const Value*, Span>> spans;
  // Keyed by the object's first entry, whose storage stays put when the
  // object itself is moved.
  std::unordered_map<const void*, std::vector<RepeatedKey>> repeated;

  // The span of a node of the parsed tree, if known (after finish).
  const Span* span_of(const Value& v) const;
  // Sorts the spans for lookups; call once when parsing is done.
  void finish();
  // The line and column a reader that has consumed `offset` bytes reports.
  void locate(uint32_t offset, DecodeError& e) const;
};

}  // namespace quarn::json::internal
