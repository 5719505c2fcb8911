#include "engine/rpc/change_sets.h"

#include <unordered_set>

namespace quarn::engine::rpc {
namespace {

// The text of the key member; anything else keys as "".
std::string key_of(const json::Value& item, std::string_view key) {
  if (!item.is_object()) return {};
  const json::Value* k = item.get_object().if_contains(key);
  if (k == nullptr || !k->is_string()) return {};
  return std::string(k->get_string());
}

}  // namespace

std::optional<json::Value> list_changes(const json::Array& items, std::string_view key, ChangeState& state) {
  std::vector<std::string> keys;
  keys.reserve(items.size());
  for (const json::Value& item : items) keys.push_back(key_of(item, key));

  std::unordered_map<std::string, json::Value> map;
  map.reserve(items.size());
  if (!state.started) {
    for (std::size_t i = 0; i < items.size(); ++i) map.insert_or_assign(keys[i], items[i]);
    state = ChangeState{true, std::move(keys), std::move(map)};
    return json::Value(items);
  }

  json::Array changed;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto old = state.items.find(keys[i]);
    if (old == state.items.end() || old->second != items[i]) changed.push_back(items[i]);
    map.insert_or_assign(keys[i], items[i]);
  }
  json::Array removed;
  std::unordered_set<std::string_view> old_keys;
  for (const std::string& k : state.keys) {
    old_keys.insert(k);
    if (!map.contains(k)) removed.emplace_back(k);
  }
  // The order is derivable when the kept keys in their old order, then the
  // new keys in their new order, give the new list's order.
  std::vector<std::string_view> derived;
  derived.reserve(keys.size());
  for (const std::string& k : state.keys)
    if (map.contains(k)) derived.push_back(k);
  for (const std::string& k : keys)
    if (!old_keys.contains(k)) derived.push_back(k);
  const bool derivable = std::equal(derived.begin(), derived.end(), keys.begin(), keys.end());

  std::optional<json::Value> out;
  if (!changed.empty() || !removed.empty() || !derivable) {
    json::Object item{{"changed", std::move(changed)}, {"removed", std::move(removed)}};
    if (!derivable) {
      json::Array order;
      for (const std::string& k : keys) order.emplace_back(k);
      item.emplace("order", std::move(order));
    }
    out = json::Value(std::move(item));
  }
  state.keys = std::move(keys);
  state.items = std::move(map);
  return out;
}

}  // namespace quarn::engine::rpc
