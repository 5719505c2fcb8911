// The one error type of the session document operations.
//
// Three kinds: an error of the replicated document library (displayed with the
// library's own short name in front, as that library renders it), a schema
// error ("schema: " and a text) and a JSON error ("json: " and the JSON
// error's text). `message()` is the sentence meant for a person.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace quarn::doc {

class DocError {
 public:
  enum class Kind { Document, Schema, Json };

  // An error of the document library; `library_text` is that error as the
  // library displays it (its short name, a colon and a blank, then its text).
  static DocError document(std::string library_text) { return DocError(Kind::Document, std::move(library_text)); }
  // A schema error; displays as "schema: " + text.
  static DocError schema(std::string text) { return DocError(Kind::Schema, std::move(text)); }
  // A JSON error; displays as "json: " + the JSON error's text.
  static DocError json(std::string text) { return DocError(Kind::Json, std::move(text)); }

  Kind kind() const { return kind_; }
  // The text carried, without the kind's prefix.
  const std::string& detail() const { return detail_; }
  // The display text.
  std::string message() const;

  friend bool operator==(const DocError&, const DocError&) = default;

 private:
  DocError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace quarn::doc
