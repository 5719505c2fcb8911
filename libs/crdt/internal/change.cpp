#include "crdt/internal/change.h"

#include <limits>

#include "crdt/internal/utf8.h"

namespace quarn::crdt::internal {

std::uint32_t Change::len() const {
  std::uint32_t n = 0;
  for (auto& op : ops) n += op_len(op);
  return n;
}

namespace {

bool plain(const Value& v) {
  if (v.is_container()) return false;
  if (auto* l = v.as_list())
    for (auto& e : *l)
      if (!plain(e)) return false;
  if (auto* m = v.as_map())
    for (auto& [k, e] : *m)
      if (!plain(e)) return false;
  return true;
}

// A value written by `op_id`: plain, or the child container that op creates.
bool value_ok(const Value& v, OpId op_id) {
  if (auto* c = v.as_container()) return !c->is_root() && c->op_id() == op_id;
  return plain(v);
}

}  // namespace

std::optional<std::string> validate_change(const Change& change) {
  if (change.ops.empty()) return "no operations";
  if (change.id.counter < 0) return "negative counter";
  for (const OpId& d : change.deps)
    if (d.counter < 0) return "negative dependency counter";
  const PeerId peer = change.id.peer;
  std::int64_t next = change.id.counter;
  for (const Op& op : change.ops) {
    if (op.counter != next) return "operation counters are not consecutive";
    const ContainerType type = op.container.type();
    const bool seq = type != ContainerType::Map;
    std::int64_t len = 1;
    if (auto* set = std::get_if<MapSet>(&op.content)) {
      if (type != ContainerType::Map) return "map operation on a " + std::string(container_type_name(type));
      if (set->value && !value_ok(*set->value, {peer, op.counter})) return "bad map value";
    } else if (auto* ins = std::get_if<ListInsert>(&op.content)) {
      if (type != ContainerType::List && type != ContainerType::MovableList) return "list insert on a non-list";
      if (ins->values.empty()) return "empty list insert";
      len = static_cast<std::int64_t>(ins->values.size());
      if (len > std::numeric_limits<Counter>::max()) return "insert too long";
      for (std::size_t i = 0; i < ins->values.size(); ++i)
        if (!value_ok(ins->values[i], {peer, op.counter + static_cast<Counter>(i)})) return "bad list value";
    } else if (auto* ins = std::get_if<TextInsert>(&op.content)) {
      if (type != ContainerType::Text) return "text insert on a non-text";
      std::size_t scalars = 0;
      if (!utf8_valid(ins->text, &scalars)) return "text insert is not valid UTF-8";
      if (scalars == 0 || scalars != ins->len) return "text insert length mismatch";
      len = ins->len;
    } else if (auto* del = std::get_if<SeqDelete>(&op.content)) {
      if (!seq) return "delete on a map";
      for (const IdSpan& s : del->spans)
        if (s.start < 0 || s.end <= s.start) return "bad delete span";
    } else if (std::get_if<ListMove>(&op.content)) {
      if (type != ContainerType::MovableList) return "move on a non-movable list";
    } else if (auto* set = std::get_if<ListSet>(&op.content)) {
      if (type != ContainerType::MovableList) return "set on a non-movable list";
      if (!plain(set->value)) return "bad list value";
    }
    next += len;
    if (next > std::numeric_limits<Counter>::max()) return "counter overflow";
  }
  return std::nullopt;
}

}  // namespace quarn::crdt::internal
