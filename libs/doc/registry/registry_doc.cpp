#include "doc/registry/registry_doc.h"

#include <algorithm>

#include "doc/internal/log.h"

namespace quarn::doc::registry {

namespace {
constexpr std::string_view kTarget = "quarn_doc::registry";
}  // namespace

RegistryDoc::RegistryDoc(std::string device_id, const base::Clock& wall)
    : device_id_(std::move(device_id)), wall_(&wall) {}

std::string RegistryDoc::tick() {
  std::int64_t now = wall_->now_ms();
  if (now > clock_.last_ms) {
    clock_.last_ms = now;
    clock_.counter = 0;
  } else {
    clock_.counter += 1;
    if (clock_.counter > 999999) {
      clock_.last_ms += 1;
      clock_.counter = 0;
    }
  }
  return stamp_text(clock_.last_ms, clock_.counter, device_id_);
}

const RegistryRow* RegistryDoc::stored_row(std::string_view kind, std::string_view id) const {
  auto k = rows_.find(kind);
  if (k == rows_.end()) return nullptr;
  auto r = k->second.find(id);
  return r == k->second.end() ? nullptr : &r->second;
}

std::optional<RegistryRow> RegistryDoc::replay(std::string_view kind, std::string_view id) const {
  std::optional<RegistryRow> row;
  if (const RegistryRow* stored = stored_row(kind, id)) row = *stored;
  for (const auto& batch : pending_) {
    for (const auto& op : batch.ops) {
      if (op.id != id || op.kind != kind) continue;
      auto applied = apply_op(row, op);
      if (applied) row = std::move(applied->row);
    }
  }
  return row;
}

std::optional<RegistryRow> RegistryDoc::effective_row(std::string_view kind, std::string_view id) const {
  auto row = replay(kind, id);
  if (row && row->deleted) return std::nullopt;
  return row;
}

std::optional<RegistryRow> RegistryDoc::effective_row_with_tombstone(std::string_view kind,
                                                                     std::string_view id) const {
  return replay(kind, id);
}

void RegistryDoc::put_row(RegistryRow row) {
  cache_.invalidate(row.kind, row.id);
  if (changed_) changed_->emplace(row.kind, row.id);
  auto k = rows_.find(row.kind);
  if (k == rows_.end()) k = rows_.emplace(row.kind, RowMap{}).first;
  auto r = k->second.find(row.id);
  if (r == k->second.end()) {
    std::string id = row.id;
    k->second.emplace(std::move(id), std::move(row));
  } else {
    r->second = std::move(row);
  }
}

std::uint64_t RegistryDoc::kind_version(std::string_view kind) const { return cache_.kind_version(kind); }

// ----- local writes ----------------------------------------------------------

void RegistryDoc::local_op(std::string kind, std::string id, OpKind op, FieldMap set) {
  RowOp o;
  o.hlc = tick();
  o.kind = std::move(kind);
  o.id = std::move(id);
  o.op = op;
  o.set = std::move(set);
  std::vector<RowOp> ops;
  ops.push_back(std::move(o));
  commit_local_ops(std::move(ops));
}

void RegistryDoc::invalidate_ops(const std::vector<RowOp>& ops) {
  for (const auto& op : ops) cache_.invalidate(op.kind, op.id);
}

void RegistryDoc::fold_op(const RowOp& op) {
  auto applied = apply_op(stored_row(op.kind, op.id), op);
  if (applied && applied->changed) put_row(std::move(applied->row));
}

void RegistryDoc::commit_local_ops(std::vector<RowOp> ops) {
  if (ops.empty()) return;
  invalidate_ops(ops);
  ++change_count_;
  if (local_only_) {
    local_writes_ = true;
    for (const auto& op : ops) fold_op(op);
    return;
  }
  std::size_t at = 0;
  while (at < ops.size()) {
    std::size_t take = std::min(kBatchOps, ops.size() - at);
    PendingBatch b;
    b.batch = "b-" + tick();
    b.ops.reserve(take);
    for (std::size_t i = 0; i < take; ++i) b.ops.push_back(std::move(ops[at + i]));
    pending_.push_back(std::move(b));
    at += take;
  }
  compact_pending();
}

std::vector<PendingBatch> RegistryDoc::take_pushable() {
  std::vector<PendingBatch> out;
  for (auto& b : pending_) {
    if (b.in_flight) continue;
    b.in_flight = true;
    out.push_back(b);
  }
  return out;
}

bool RegistryDoc::ack_batch(std::string_view batch_id) {
  std::vector<RowOp> acked;
  std::vector<PendingBatch> kept;
  kept.reserve(pending_.size());
  for (auto& b : pending_) {
    if (b.batch == batch_id) {
      for (auto& op : b.ops) acked.push_back(std::move(op));
    } else {
      kept.push_back(std::move(b));
    }
  }
  bool shorter = kept.size() < pending_.size();
  pending_ = std::move(kept);
  invalidate_ops(acked);
  if (shorter) ++change_count_;
  return shorter;
}

std::size_t RegistryDoc::release_in_flight() {
  std::size_t n = 0;
  for (auto& b : pending_) {
    if (!b.in_flight) continue;
    b.in_flight = false;
    ++n;
  }
  return n;
}

void RegistryDoc::set_local_only(bool on) {
  local_only_ = on;
  if (on) {
    std::vector<PendingBatch> queue = std::move(pending_);
    pending_.clear();
    if (queue.empty()) return;
    std::size_t ops = 0;
    for (const auto& b : queue) {
      invalidate_ops(b.ops);
      ops += b.ops.size();
    }
    internal::info_on(kTarget, "registry: folded queued writes into the local-only replica",
                      {{"batches", queue.size()}, {"ops", ops}});
    ++change_count_;
    local_writes_ = true;
    for (const auto& b : queue)
      for (const auto& op : b.ops) fold_op(op);
    return;
  }
  if (local_writes_) {
    local_writes_ = false;
    commit_local_ops(seed_all_rows());
  }
}

// ----- server rows and states -----------------------------------------------

bool RegistryDoc::apply_rows(std::uint64_t seq, std::vector<RegistryRow> rows) {
  ++change_count_;
  for (auto& row : rows) put_row(std::move(row));
  std::uint64_t old = server_seq_;
  if (seq == old + 1) server_seq_ = seq;
  return seq <= old + 1;
}

std::uint8_t RegistryDoc::apply_state(std::uint64_t seq, bool full, std::uint64_t gc_floor,
                                      std::vector<RegistryRow> rows) {
  ++change_count_;
  if (!full) {
    for (auto& row : rows) put_row(std::move(row));
    server_seq_ = seq;
    gc_floor_ = gc_floor;
    return kStateIncremental;
  }
  if (seq < server_seq_) {
    std::vector<RowOp> seeds = seed_all_rows();
    for (auto& row : rows) put_row(std::move(row));
    server_seq_ = seq;
    gc_floor_ = gc_floor;
    if (!seeds.empty()) commit_local_ops(std::move(seeds));
    return kStateReseeded;
  }
  KindMap fresh;
  for (auto& row : rows) {
    auto& inner = fresh[row.kind];
    std::string id = row.id;
    inner.insert_or_assign(std::move(id), std::move(row));
  }
  std::vector<RowOp> seeds;
  for (const auto& [kind, inner] : rows_) {
    auto f = fresh.find(kind);
    for (const auto& [id, row] : inner) {
      if (f != fresh.end() && f->second.contains(id)) continue;
      seeds.push_back(row_to_seed_op(row));
    }
  }
  rows_ = std::move(fresh);
  cache_.invalidate_all();
  changed_.reset();
  server_seq_ = seq;
  gc_floor_ = gc_floor;
  if (seeds.empty()) return kStateReplaced;
  commit_local_ops(std::move(seeds));
  return kStateReseeded;
}

RowOp row_to_seed_op(const RegistryRow& row) {
  RowOp op;
  op.kind = row.kind;
  op.id = row.id;
  if (row.deleted) {
    op.op = OpKind::kDelete;
    op.hlc = row.del_hlc ? *row.del_hlc : std::string(kSeedStamp);
    return op;
  }
  op.op = OpKind::kUpsert;
  op.set = row.fields;
  op.clocks = row.clocks;
  const std::string* newest = row.del_hlc ? &*row.del_hlc : nullptr;
  for (const auto& [name, clock] : row.clocks)
    if (!newest || clock > *newest) newest = &clock;
  op.hlc = newest ? *newest : std::string(kSeedStamp);
  return op;
}

std::vector<RowOp> RegistryDoc::seed_all_rows() const {
  std::vector<RowOp> out;
  for (const auto& [kind, inner] : rows_)
    for (const auto& [id, row] : inner) out.push_back(row_to_seed_op(row));
  return out;
}

}  // namespace quarn::doc::registry
