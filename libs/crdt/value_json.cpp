#include "crdt/value_json.h"

#include <limits>

namespace quarn::crdt {

Value value_from_json(const boost::json::value& json) {
  switch (json.kind()) {
    case boost::json::kind::null: return Value();
    case boost::json::kind::bool_: return Value(json.get_bool());
    case boost::json::kind::int64: return Value(json.get_int64());
    case boost::json::kind::uint64: {
      auto u = json.get_uint64();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Value(static_cast<std::int64_t>(u));
      return Value(static_cast<double>(u));
    }
    case boost::json::kind::double_: return Value(json.get_double());
    case boost::json::kind::string: return Value(std::string_view(json.get_string()));
    case boost::json::kind::array: {
      Value::List list;
      list.reserve(json.get_array().size());
      for (auto& e : json.get_array()) list.push_back(value_from_json(e));
      return Value(std::move(list));
    }
    case boost::json::kind::object: {
      Value::Map map;
      // A key given twice keeps its last value, as JSON readers do.
      for (auto& [k, e] : json.get_object()) map.insert_or_assign(std::string(k), value_from_json(e));
      return Value(std::move(map));
    }
  }
  return Value();
}

boost::json::value value_to_json(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Bool: return *value.as_bool();
    case Value::Kind::I64: return *value.as_i64();
    case Value::Kind::F64: return *value.as_f64();
    case Value::Kind::String: return boost::json::string(*value.as_string());
    case Value::Kind::List: {
      boost::json::array arr;
      arr.reserve(value.as_list()->size());
      for (auto& e : *value.as_list()) arr.push_back(value_to_json(e));
      return arr;
    }
    case Value::Kind::Map: {
      boost::json::object obj;
      obj.reserve(value.as_map()->size());
      for (auto& [k, e] : *value.as_map()) obj.emplace(k, value_to_json(e));
      return obj;
    }
    case Value::Kind::Container: return boost::json::string(value.as_container()->to_string());
  }
  return nullptr;
}

}  // namespace quarn::crdt
