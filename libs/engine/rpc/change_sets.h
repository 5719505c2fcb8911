// Keyed change sets of list streams: after the whole list once, only what
// changed, keyed by a member of each item.
//
//   ChangeState state;                         // empty before the first list
//   auto item = list_changes(items, "id", state);
//   // first: the whole array; later: {"changed": [...], "removed": [...]}
//   // plus "order" when the new order can't be derived; none when nothing changed
//
// One computation is linear in the lengths of the two lists.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json/value.h"

namespace quarn::engine::rpc {

// What a change-set stream remembers of the list it sent last.
struct ChangeState {
  bool started = false;
  std::vector<std::string> keys;
  std::unordered_map<std::string, json::Value> items;
};

// The item to send for `items` (none when nothing changed); updates `state`.
[[nodiscard]] std::optional<json::Value> list_changes(const json::Array& items, std::string_view key,
                                                      ChangeState& state);

}  // namespace quarn::engine::rpc
