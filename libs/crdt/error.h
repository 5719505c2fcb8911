// Error type of the replicated document library.
//
// `message()` is the sentence meant for a person; it starts with the library's
// short name ("crdt: ..."). Thread-compatible value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quarn::crdt {

class CrdtError {
 public:
  enum class Kind : std::uint8_t {
    OutOfBounds,    // an index or length beyond the container
    WrongType,      // a container of another kind, or a value of the wrong shape
    Decode,         // bytes that are not a valid encoding
    Import,         // changes that cannot be applied
    Encode,         // an export that failed
    InvalidArgument,
  };

  CrdtError(Kind kind, std::string detail);

  Kind kind() const { return kind_; }
  // "crdt: <detail>".
  std::string message() const;
  // The text without the library prefix.
  const std::string& detail() const { return detail_; }

 private:
  Kind kind_;
  std::string detail_;
};

// Short name shown in front of every error text.
inline constexpr std::string_view kLibraryShortName = "crdt";

}  // namespace quarn::crdt
