// Small builders for the registry document tests.
#pragma once

#include <string>
#include <string_view>

#include "base/json/parse.h"
#include "base/json/writer.h"
#include "doc/registry/registry_doc.h"

namespace quarn::doc::registry::testing {

// A field map from JSON object text.
inline FieldMap fields_of(std::string_view text) {
  FieldMap out;
  auto v = json::parse_value(text);
  for (const auto& kv : v->as_object()) out.insert_or_assign(std::string(kv.key()), kv.value());
  return out;
}

inline RowOp make_op(std::string kind, std::string id, OpKind op, std::string hlc,
                     std::optional<std::string_view> set = std::nullopt) {
  RowOp o;
  o.kind = std::move(kind);
  o.id = std::move(id);
  o.op = op;
  o.hlc = std::move(hlc);
  if (set) o.set = fields_of(*set);
  return o;
}

// The fields of a row as compact JSON text.
inline std::string fields_text(const RegistryRow& row) {
  json::Object o;
  for (const auto& [k, v] : row.fields) o.emplace(k, v);
  return json::write(json::Value(std::move(o)));
}

inline std::string stamp(std::int64_t ms, std::uint32_t counter, std::string_view dev = "dev-a") {
  return stamp_text(ms, counter, dev);
}

}  // namespace quarn::doc::registry::testing
