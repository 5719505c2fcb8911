// Browser annotations: elements of a web page that the user picked in the
// built-in browser and attached to a message.
//
// The message text carries each annotation as a link whose payload is the
// whole record, written as compact JSON in lower-case hexadecimal:
//
//   "[Annotation 1](mirravel-light-annotation:7b22696e646578223a31...)"
//
// `annotation_prompt` turns such a message into what an agent reads: each
// link becomes "[Annotation 1]" and a <browser_annotations> section with one
// block per annotation is appended. `annotation_display` gives the plain
// text shown as a chat's last-message preview. Only links written exactly as
// `BrowserAnnotation::link` writes them, for a record already within the size
// bounds, are recognised.
//
// All functions are pure and safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/mention_link.h"

namespace quarn::proto {

// One picked element. Plain value; copy freely.
struct BrowserAnnotation {
  std::uint32_t index = 0;  // number within its message
  std::string url;
  std::string title;
  std::string element;
  std::string selector;
  std::vector<std::string> path;
  std::string role;
  std::string name;
  std::string text;
  std::string html;
  std::array<std::int32_t, 4> rect{};      // x, y, width, height
  std::array<std::int32_t, 2> viewport{};  // width, height
  std::vector<std::pair<std::string, std::string>> styles;  // name, value

  // The record with every text cut to its bound ("…" appended to a cut text)
  // and `path` / `styles` limited to 8 entries / 24 pairs.
  [[nodiscard]] BrowserAnnotation bounded() &&;
  [[nodiscard]] BrowserAnnotation bounded() const& { return BrowserAnnotation(*this).bounded(); }

  // "[Annotation {index}](mirravel-light-annotation:{hex of to_json()})".
  [[nodiscard]] std::string link() const;

  // The block an agent reads: "<annotation id=\"1\">", one line per field,
  // the HTML in a code fence, "</annotation>".
  [[nodiscard]] std::string prompt_block() const;

  // Compact JSON with all thirteen keys in declaration order.
  [[nodiscard]] std::string to_json() const;

  // Reads the JSON form: every key optional, unknown keys skipped, a key
  // given twice or a null refused. The error is the reader's message.
  [[nodiscard]] static std::expected<BrowserAnnotation, std::string> from_json(std::string_view json);

  friend bool operator==(const BrowserAnnotation&, const BrowserAnnotation&) = default;
};

// One recognised annotation link: where it stands and its bounded record.
struct AnnotationLink {
  ByteRange range;
  BrowserAnnotation annotation;
};

// The recognised annotation links of a message, in text order.
[[nodiscard]] std::vector<AnnotationLink> annotation_links(std::string_view text);

// The prompt text: links replaced by "[Annotation {index}]", trailing white
// space removed and the annotation section appended; the message unchanged
// when it holds no annotation link.
[[nodiscard]] std::string annotation_prompt(std::string_view text);

// The message with each annotation link replaced by "Annotation {index}".
[[nodiscard]] std::string annotation_display(std::string_view text);

}  // namespace quarn::proto
