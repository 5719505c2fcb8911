// JSON values used across Quarn.
//
// Values are Boost.JSON values: objects keep insertion order, and signed,
// unsigned and floating numbers stay apart. Parse text with json/parse.h (it
// keeps positions for error messages and notices repeated keys) and write it
// with json/writer.h (compact or pretty, numbers printed exactly).
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <string_view>

namespace quarn::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;
using String = boost::json::string;

// The member under `key`, or null when `v` is no object or lacks it.
inline const Value* member(const Value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

}  // namespace quarn::json
