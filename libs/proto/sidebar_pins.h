// Sidebar pins: the pin change the app sends, how it rewrites the ordered
// pin list, and order keys that sort between two neighbours so concurrent
// reorderings on several devices merge without renumbering.
//
//   auto key = pin_order_key_between(std::nullopt, std::nullopt, "device-1");
//   // "8" + 298 hex digits of the tie + "8"
//
// Pure functions, safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/json_support.h"

namespace quarn::proto {

// One user-made section of the sidebar. JSON: "id", "name", "session_ids"
// (with an underscore) and "collapsed", always all written.
struct SidebarSection {
  std::string id;
  std::string name;
  std::vector<std::string> session_ids;
  bool collapsed = false;
  friend bool operator==(const SidebarSection&, const SidebarSection&) = default;
};

// A change of the sidebar's sections. JSON: an object tagged by "action"
// ("create", "rename", "collapse", "delete", "assign", "import", "move"),
// or an array whose first element is the action.
struct SidebarSectionChange {
  enum class Action { kCreate, kRename, kCollapse, kDelete, kAssign, kImport, kMove };

  Action action = Action::kCreate;
  std::string id;                          // create, rename, collapse, delete, move
  std::string name;                        // create, rename
  bool collapsed = false;                  // collapse
  std::string session_id;                  // assign
  std::optional<std::string> section_id;   // assign: none takes the chat out of its section
  std::optional<std::string> after;        // assign, move
  std::optional<std::string> before;       // assign, move
  std::vector<SidebarSection> sections;    // import

  friend bool operator==(const SidebarSectionChange&, const SidebarSectionChange&) = default;
};

// A change of the pinned chats, or a section change wrapped in one. JSON: an
// object tagged by "action" ("pin", "move", "unpin", "section"), or an array
// whose first element is the action.
struct SidebarPinChange {
  enum class Action { kPin, kMove, kUnpin, kSection };

  Action action = Action::kPin;
  std::string session_id;             // pin, move, unpin
  std::optional<std::string> after;   // pin, move
  std::optional<std::string> before;  // pin, move
  SidebarSectionChange change;        // section

  // Rewrites the pin list (first pin first) for this change.
  void project(std::vector<std::string>& pins) const;

  friend bool operator==(const SidebarPinChange&, const SidebarPinChange&) = default;
};

inline constexpr std::string_view kInvalidPinBounds = "Invalid pin ordering bounds";
inline constexpr std::string_view kPinKeyTooLong = "Pin ordering key is too long";

// Maximum length of an order key in characters.
inline constexpr std::size_t kMaxPinKeyLength = 8192;

// A key strictly between `lower` and `upper` (either may be absent), made
// unique by `tie` (1 to 149 ASCII bytes, no zero byte). Errors are
// kInvalidPinBounds and kPinKeyTooLong.
[[nodiscard]] std::expected<std::string, std::string> pin_order_key_between(std::optional<std::string_view> lower,
                                                                            std::optional<std::string_view> upper,
                                                                            std::string_view tie);

}  // namespace quarn::proto

namespace quarn::json {

QUARN_PROTO_RECORD(proto::SidebarSection, "SidebarSection", field("id", &T::id), field("name", &T::name),
                   field("session_ids", &T::session_ids).or_default(), field("collapsed", &T::collapsed).or_default());

// Both tagged by "action"; the tag may stand anywhere in the object. Nested
// in another tagged record, the tag may also be the variant's index.
template <>
struct Codec<proto::SidebarSectionChange> {
  static Result<proto::SidebarSectionChange> read(const In& in);
  static Value write(const proto::SidebarSectionChange& change);
};

template <>
struct Codec<proto::SidebarPinChange> {
  static Result<proto::SidebarPinChange> read(const In& in);
  static Value write(const proto::SidebarPinChange& change);
};

}  // namespace quarn::json
