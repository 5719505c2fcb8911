#include "doc/registry/row.h"

#include <fmt/format.h>

namespace quarn::doc::registry {

std::string stamp_text(std::int64_t ms, std::uint32_t counter, std::string_view device) {
  return fmt::format("{:013}-{:06}-{}", ms, counter, device);
}

const std::string& RowOp::field_clock(const std::string& name) const {
  if (clocks) {
    auto it = clocks->find(name);
    if (it != clocks->end()) return it->second;
  }
  return hlc;
}

namespace {

RegistryRow tombstone_of(const RegistryRow& row, const std::string& hlc) {
  RegistryRow out;
  out.kind = row.kind;
  out.id = row.id;
  out.seq = row.seq;
  out.deleted = true;
  out.del_hlc = hlc;
  return out;
}

// Step 4 and 5 of the merge: per-field last writer wins.
void merge_fields(Applied& a, const RowOp& op) {
  if (op.set) {
    for (const auto& [name, value] : *op.set) {
      const std::string& clock = op.field_clock(name);
      auto held = a.row.clocks.find(name);
      if (held != a.row.clocks.end() && !(clock > held->second)) continue;
      if (value.is_null()) {
        a.row.fields.erase(name);
      } else {
        a.row.fields.insert_or_assign(name, value);
      }
      if (held != a.row.clocks.end()) {
        held->second = clock;
      } else {
        a.row.clocks.emplace(name, clock);
      }
      a.changed = true;
    }
  }
  if (a.changed) a.row.deleted = false;
}

}  // namespace

std::optional<Applied> apply_op(const RegistryRow* row, const RowOp& op) {
  switch (op.op) {
    case OpKind::kDelete: {
      if (!row) {
        RegistryRow t;
        t.kind = op.kind;
        t.id = op.id;
        t.deleted = true;
        t.del_hlc = op.hlc;
        return Applied{std::move(t), true};
      }
      if (row->deleted) {
        if (row->del_hlc && !(op.hlc > *row->del_hlc)) return Applied{*row, false};
        return Applied{tombstone_of(*row, op.hlc), true};
      }
      const std::string* newest = row->del_hlc ? &*row->del_hlc : nullptr;
      for (const auto& [name, clock] : row->clocks)
        if (!newest || clock > *newest) newest = &clock;
      if (newest && !(op.hlc > *newest)) return Applied{*row, false};
      return Applied{tombstone_of(*row, op.hlc), true};
    }
    case OpKind::kUpdate: {
      if (!row) return std::nullopt;
      if (row->deleted) return Applied{*row, false};
      Applied a{*row, false};
      merge_fields(a, op);
      return a;
    }
    case OpKind::kUpsert: {
      Applied a;
      if (!row) {
        a.row.kind = op.kind;
        a.row.id = op.id;
        a.changed = true;
      } else if (row->deleted) {
        if (row->del_hlc && !(op.hlc > *row->del_hlc)) return Applied{*row, false};
        a.row.kind = row->kind;
        a.row.id = row->id;
        a.row.seq = row->seq;
        a.row.del_hlc = row->del_hlc;
        a.changed = true;
      } else {
        a.row = *row;
      }
      merge_fields(a, op);
      return a;
    }
  }
  return std::nullopt;
}

namespace {

enum class NumKind { kNotNumber, kPos, kNeg, kFloat };

NumKind num_kind(const json::Value& v) {
  if (v.is_uint64()) return NumKind::kPos;
  if (v.is_int64()) return v.get_int64() < 0 ? NumKind::kNeg : NumKind::kPos;
  if (v.is_double()) return NumKind::kFloat;
  return NumKind::kNotNumber;
}

}  // namespace

bool same_value(const json::Value& a, const json::Value& b) {
  NumKind na = num_kind(a);
  NumKind nb = num_kind(b);
  if (na != NumKind::kNotNumber || nb != NumKind::kNotNumber) {
    if (na != nb) return false;
    switch (na) {
      case NumKind::kPos: {
        auto u = [](const json::Value& v) {
          return v.is_uint64() ? v.get_uint64() : static_cast<std::uint64_t>(v.get_int64());
        };
        return u(a) == u(b);
      }
      case NumKind::kNeg:
        return a.get_int64() == b.get_int64();
      case NumKind::kFloat:
        return a.get_double() == b.get_double();
      case NumKind::kNotNumber:
        break;
    }
    return false;
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case boost::json::kind::null:
      return true;
    case boost::json::kind::bool_:
      return a.get_bool() == b.get_bool();
    case boost::json::kind::string:
      return a.get_string() == b.get_string();
    case boost::json::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!same_value(x[i], y[i])) return false;
      return true;
    }
    case boost::json::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      if (x.size() != y.size()) return false;
      for (const auto& kv : x) {
        auto it = y.find(kv.key());
        if (it == y.end() || !same_value(kv.value(), it->value())) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace quarn::doc::registry
