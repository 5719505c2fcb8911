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

namespace quarn::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;
using String = boost::json::string;

}  // namespace quarn::json
