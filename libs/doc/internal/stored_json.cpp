#include "doc/internal/stored_json.h"

#include <limits>

namespace quarn::doc::internal {

std::optional<std::int64_t> as_i64(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v->get_uint64());
  return std::nullopt;
}

std::optional<std::string> as_string(const json::Value* v) {
  if (v && v->is_string()) return std::string(v->get_string());
  return std::nullopt;
}

std::optional<std::vector<std::string>> as_strings(const json::Value* v) {
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> list;
  for (const auto& el : v->get_array()) {
    if (!el.is_string()) return std::nullopt;
    list.emplace_back(el.get_string());
  }
  return list;
}

crdt::Value strings_value(const std::vector<std::string>& v) {
  crdt::Value::List list;
  list.reserve(v.size());
  for (const auto& s : v) list.emplace_back(s);
  return crdt::Value(std::move(list));
}

}  // namespace quarn::doc::internal
