// Queue compaction: a single-op batch that writes the same row as an earlier
// single-op batch absorbs the earlier op. Only the batches after the last one
// in flight are looked at; multi-op batches are never touched; a session's
// status changes stay their own ops, and a significant chat change and a
// session change of the same id keep their order.
#include <algorithm>
#include <deque>
#include <unordered_map>

#include "base/json/writer.h"
#include "doc/registry/records_json.h"
#include "doc/registry/registry_doc.h"

namespace quarn::doc::registry {

namespace {

struct Pos {
  std::size_t batch = 0;
  std::size_t slot = 0;
  friend auto operator<=>(const Pos&, const Pos&) = default;
};

using Key = std::pair<std::string_view, std::string_view>;

struct KeyHash {
  std::size_t operator()(const Key& k) const noexcept {
    std::size_t h = std::hash<std::string_view>()(k.first);
    return h ^ (std::hash<std::string_view>()(k.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

struct Last {
  Pos pos;
  bool barrier = false;
};

bool significant_chat_op(const RowOp& op) {
  if (op.op != OpKind::kUpdate) return true;
  if (!op.set) return false;
  return op.set->contains("title") || op.set->contains("archived") || op.set->contains("parentChatId");
}

bool differ_in(const RowOp& a, const RowOp& b, const std::string& name) {
  const json::Value* x = nullptr;
  const json::Value* y = nullptr;
  if (a.set) {
    auto it = a.set->find(name);
    if (it != a.set->end()) x = &it->second;
  }
  if (b.set) {
    auto it = b.set->find(name);
    if (it != b.set->end()) y = &it->second;
  }
  if (!x && !y) return false;
  if (!x || !y) return true;
  return !same_value(*x, *y);
}

}  // namespace

bool supersedes(const RowOp& later, const RowOp& earlier) {
  if (!earlier.set) return true;
  for (const auto& [name, value] : *earlier.set) {
    if (!later.set || !later.set->contains(name)) return false;
    if (!(later.field_clock(name) > earlier.field_clock(name))) return false;
  }
  return true;
}

std::optional<RowOp> coalesce_ops(const RowOp& e, const RowOp& l) {
  if (e.kind != l.kind || e.id != l.id) return std::nullopt;
  if (e.op == OpKind::kDelete || l.op == OpKind::kDelete) return std::nullopt;
  RowOp out;
  out.kind = e.kind;
  out.id = e.id;
  if (l.op == OpKind::kUpdate) {
    out.op = e.op;
    out.hlc = e.hlc;
  } else if (e.op == OpKind::kUpdate) {
    if (!supersedes(l, e)) return std::nullopt;
    out.op = OpKind::kUpsert;
    out.hlc = l.hlc;
  } else {
    if (l.hlc > e.hlc && !supersedes(l, e)) return std::nullopt;
    out.op = OpKind::kUpsert;
    out.hlc = std::max(l.hlc, e.hlc);
  }
  std::map<std::string, std::pair<json::Value, std::string>> table;
  if (e.set)
    for (const auto& [name, value] : *e.set) table.emplace(name, std::make_pair(value, e.field_clock(name)));
  if (l.set) {
    for (const auto& [name, value] : *l.set) {
      const std::string& c = l.field_clock(name);
      auto it = table.find(name);
      if (it == table.end()) {
        table.emplace(name, std::make_pair(value, c));
      } else if (c > it->second.second) {
        it->second = std::make_pair(value, c);
      }
    }
  }
  FieldMap set;
  ClockMap clocks;
  for (auto& [name, entry] : table) {
    if (entry.second != out.hlc) clocks.emplace(name, entry.second);
    set.emplace(name, std::move(entry.first));
  }
  out.set = std::move(set);
  if (!clocks.empty()) out.clocks = std::move(clocks);
  if (json::write(json::to_value(out)).size() > kMaxMergedOpBytes) return std::nullopt;
  return out;
}

std::size_t RegistryDoc::compact_pending() {
  std::size_t start = 0;
  for (std::size_t i = pending_.size(); i-- > 0;) {
    if (pending_[i].in_flight) {
      start = i + 1;
      break;
    }
  }
  const std::size_t n = pending_.size() - start;
  if (n < 2) return 0;

  // Slots point at the queued ops in place, or at merged ops; null is empty.
  std::vector<std::vector<RowOp*>> slots(n);
  for (std::size_t b = 0; b < n; ++b) {
    auto& ops = pending_[start + b].ops;
    slots[b].reserve(ops.size());
    for (auto& op : ops) slots[b].push_back(&op);
  }
  std::vector<bool> modified(n, false);
  std::deque<RowOp> merged;
  std::unordered_map<Key, Last, KeyHash> last;
  std::unordered_map<std::string_view, Pos> chat_marks;
  last.reserve(n * 2);
  std::size_t merges = 0;

  for (std::size_t b = 0; b < n; ++b) {
    for (std::size_t j = 0; j < slots[b].size(); ++j) {
      RowOp* o = slots[b][j];
      Key key{o->kind, o->id};
      RowOp* prev = nullptr;
      Pos prev_pos;
      bool prev_flag = false;
      if (auto it = last.find(key); it != last.end()) {
        prev_pos = it->second.pos;
        prev = slots[prev_pos.batch][prev_pos.slot];
        prev_flag = it->second.barrier;
      }
      bool single = prev && slots[b].size() == 1 && slots[prev_pos.batch].size() == 1;
      bool attempt = false;
      bool flag = false;
      if (!prev) {
        flag = o->kind == "sessions";
      } else if (o->kind == "sessions") {
        flag = prev->op == OpKind::kDelete || differ_in(*prev, *o, "status") ||
               differ_in(*prev, *o, "lastCompletedTurn");
        bool chat_after = false;
        if (auto m = chat_marks.find(o->id); m != chat_marks.end()) chat_after = m->second > prev_pos;
        attempt = !flag && !prev_flag && single && !chat_after;
      } else if (o->kind == "chats") {
        bool guard = false;
        if (significant_chat_op(*prev)) {
          auto s = last.find(Key{"sessions", o->id});
          guard = s != last.end() && s->second.pos > prev_pos;
        }
        attempt = single && !guard;
      } else {
        attempt = single;
      }
      if (attempt) {
        if (auto m = coalesce_ops(*prev, *o)) {
          slots[prev_pos.batch][prev_pos.slot] = nullptr;
          merged.push_back(std::move(*m));
          slots[b][j] = &merged.back();
          modified[b] = true;
          ++merges;
        }
      }
      const RowOp* now = slots[b][j];
      if (now->kind == "chats" && significant_chat_op(*now)) chat_marks[std::string_view(now->id)] = Pos{b, j};
      last[Key{now->kind, now->id}] = Last{Pos{b, j}, flag};
    }
  }
  if (merges == 0) return 0;

  // Every op of the tail may read differently now.
  for (std::size_t b = start; b < pending_.size(); ++b) invalidate_ops(pending_[b].ops);

  std::vector<PendingBatch> rebuilt;
  rebuilt.reserve(n);
  for (std::size_t b = 0; b < n; ++b) {
    PendingBatch nb;
    for (RowOp* op : slots[b])
      if (op) nb.ops.push_back(std::move(*op));
    if (nb.ops.empty()) continue;
    nb.batch = modified[b] ? "b-" + tick() : std::move(pending_[start + b].batch);
    rebuilt.push_back(std::move(nb));
  }
  pending_.resize(start);
  for (auto& nb : rebuilt) pending_.push_back(std::move(nb));
  ++change_count_;
  return merges;
}

}  // namespace quarn::doc::registry
