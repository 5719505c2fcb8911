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

#include "base/json/codec.h"

namespace quarn::proto {

// A change of the pinned chats. JSON: an object tagged by "action".
struct SidebarPinChange {
  enum class Action { kPin, kMove, kUnpin, kSection };

  Action action = Action::kPin;
  std::string session_id;             // pin, move, unpin
  std::optional<std::string> before;  // pin, move
  std::optional<std::string> after;   // pin, move
  json::Value change;                 // section: the sidebar section change, as sent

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

// {"action":"pin","sessionId":..,"before":..,"after":..}, "move" likewise,
// {"action":"unpin","sessionId":..}, {"action":"section","change":{..}}.
template <>
struct Codec<proto::SidebarPinChange> {
  static Result<proto::SidebarPinChange> read(const In& in);
  static Value write(const proto::SidebarPinChange& change);
};

}  // namespace quarn::json
