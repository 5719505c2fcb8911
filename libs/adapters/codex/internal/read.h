// Tolerant readers of Codex payloads: a missing key, a value of another type
// or an empty text all read as absent. Where Codex uses two spellings of one
// key the camelCase one decides when it is present at all; the snake_case one
// is read only when the camelCase key is missing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"

namespace quarn::codex::internal {

using json::member;

// The member under `camel`, else under `snake` when `camel` is missing.
inline const json::Value* member2(const json::Value& v, std::string_view camel, std::string_view snake) {
  const auto* o = v.if_object();
  if (!o) return nullptr;
  if (const auto* c = o->if_contains(camel)) return c;
  return o->if_contains(snake);
}

// A non-empty text.
inline std::optional<std::string> text_of(const json::Value* v) {
  if (!v || !v->is_string() || v->get_string().empty()) return std::nullopt;
  return std::string(v->get_string());
}

inline std::optional<std::string> text(const json::Value& v, std::string_view key) { return text_of(member(v, key)); }
inline std::optional<std::string> text2(const json::Value& v, std::string_view camel, std::string_view snake) {
  return text_of(member2(v, camel, snake));
}
// A non-empty text, or the empty text.
inline std::string text_or_empty(const json::Value& v, std::string_view key) { return text(v, key).value_or(""); }

// A text, empty included.
inline std::optional<std::string> any_text(const json::Value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// An unsigned integer (a non-negative signed one counts).
inline std::optional<std::uint64_t> u64_of(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// A signed 64-bit integer (an unsigned one within range counts).
inline std::optional<std::int64_t> i64_of(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->get_uint64());
  return std::nullopt;
}

inline std::optional<bool> bool_of(const json::Value* v) {
  if (!v || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

// The value at a JSON pointer ("/a/b"), or null.
inline const json::Value* at_pointer(const json::Value& v, std::string_view pointer) {
  boost::system::error_code ec;
  return v.find_pointer(pointer, ec);
}

}  // namespace quarn::codex::internal
