#include "crdt/internal/change.h"

namespace quarn::crdt::internal {

std::uint32_t op_len(const Op& op) {
  if (auto* ins = std::get_if<ListInsert>(&op.content)) return static_cast<std::uint32_t>(ins->values.size());
  if (auto* ins = std::get_if<TextInsert>(&op.content)) return ins->len;
  return 1;
}

std::uint32_t Change::len() const {
  std::uint32_t n = 0;
  for (auto& op : ops) n += op_len(op);
  return n;
}

}  // namespace quarn::crdt::internal
