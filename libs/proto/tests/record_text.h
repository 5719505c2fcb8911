// Reading and writing one record through the codec, as the tests compare them.
#pragma once

#include <string>
#include <string_view>

#include "base/json/codec.h"
#include "base/json/parse.h"

namespace quarn::proto::test {

// `text` read as a T and written back, or "error: " and the read error.
template <class T>
std::string roundtrip(std::string_view text) {
  auto v = json::from_str<T>(text);
  if (!v) return "error: " + v.error().text();
  return json::to_string(*v);
}

// "ok" when `text` reads as a T, else the read error.
template <class T>
std::string read_error(std::string_view text) {
  auto v = json::from_value<T>(*json::parse_value(text));
  return v ? std::string("ok") : v.error().text();
}

}  // namespace quarn::proto::test
