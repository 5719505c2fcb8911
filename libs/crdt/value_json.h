// Conversion between document values and Boost.JSON values.
//
// An integer that fits i64 stays an integer; an unsigned above i64 becomes a
// double. Container ids become their text form (they have no JSON form of
// their own). Object keys come out in the Value's sorted key order.
#pragma once

#include <boost/json/value.hpp>

#include "crdt/value.h"

namespace quarn::crdt {

// Converts a JSON value to a document value. Pure, thread-safe.
Value value_from_json(const boost::json::value& json);
// Converts a document value to JSON. Pure, thread-safe.
boost::json::value value_to_json(const Value& value);

}  // namespace quarn::crdt
