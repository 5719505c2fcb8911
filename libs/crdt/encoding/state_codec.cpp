#include "crdt/encoding/state_codec.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "crdt/encoding/codec_parts.h"
#include "crdt/internal/utf8.h"

namespace quarn::crdt::encoding {
namespace {

using namespace parts;
using internal::ContainerState;
using internal::MapEntry;
using internal::MovElem;
using internal::SeqRun;

enum RecordFlag : std::uint8_t { kWritten = 1, kHasParent = 2 };

// A movable-list slot holding the element inserted with it (the usual case)
// costs one byte; a slot made by a move names its element.
enum SlotTag : std::uint8_t { kOwnElement = 0, kOtherElement = 1 };

const char* const kOverBudget = "decoded state exceeds the memory limit";

// ---------------------------------------------------------------------------
// Encoding

class StateWriter {
 public:
  explicit StateWriter(const internal::DocCore& core) : core_(core), values_(value_bytes_) {}

  std::expected<void, CrdtError> write(ByteWriter& out) {
    std::vector<const ContainerState*> sorted;
    sorted.reserve(core_.containers.size());
    for (const auto& [id, cs] : core_.containers) sorted.push_back(cs.get());
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->id < b->id; });
    // Table order is id order, so equal states give equal bytes.
    for (const ContainerState* cs : sorted) tables_.container(cs->id);
    for (const ContainerState* cs : sorted) record(*cs);
    if (!values_.ok()) {
      return std::unexpected(CrdtError(CrdtError::Kind::Encode, "cannot encode a value nested deeper than " +
                                                                    std::to_string(kMaxValueDepth) + " levels"));
    }
    ByteWriter lamport;
    lamport.uleb(core_.next_lamport);
    out.bytes(lamport.buffer());
    tables_.write(out);
    write_packed_section(out, records_.buffer());
    ByteWriter runs;
    run_peer_.finish(runs);
    run_counter_.finish(runs);
    run_len_.finish(runs);
    run_visible_.finish(runs);
    left_.finish(runs);
    right_.finish(runs);
    write_packed_section(out, runs.buffer());
    write_packed_section(out, text_bytes_.buffer());
    write_packed_section(out, value_bytes_.buffer());
    return {};
  }

 private:
  void record(const ContainerState& cs) {
    const ContainerType type = cs.id.type();
    records_.u8(static_cast<std::uint8_t>((cs.written ? kWritten : 0) | (cs.parent ? kHasParent : 0)));
    if (cs.parent) {
      records_.uleb(tables_.container(*cs.parent));
      if (cs.parent->type() == ContainerType::Map) {
        records_.uleb(tables_.string(cs.parent_key));
      } else {
        op_id(cs.parent_elem);
      }
    }
    if (type == ContainerType::Map) {
      records_.uleb(cs.map.size());
      for (const auto& [key, e] : cs.map) {
        records_.uleb(tables_.string(key));
        records_.uleb(e.lamport);
        records_.uleb(tables_.peer(e.peer));
        if (e.value) {
          values_.write(*e.value, nullptr);
        } else {
          value_bytes_.u8(kDeletedKey);
        }
      }
      return;
    }
    std::uint64_t runs = 0;
    cs.seq->for_each_run([&](const SeqRun&) { return ++runs, true; });
    records_.uleb(runs);
    std::string text;
    cs.seq->for_each_run([&](const SeqRun& r) {
      run_peer_.push(tables_.peer(r.id.peer));
      run_counter_.push(r.id.counter);
      run_len_.push(r.len);
      run_visible_.push(r.visible ? 1 : 0);
      left_.push(r.has_left ? std::optional<OpId>(r.left) : std::nullopt, r.id, tables_);
      right_.push(r.has_right ? std::optional<OpId>(r.right) : std::nullopt, r.id, tables_);
      for (std::uint32_t i = 0; i < r.len; ++i) {
        const OpId elem{r.id.peer, r.id.counter + static_cast<Counter>(i)};
        if (type == ContainerType::MovableList) {
          const OpId held = cs.slot_elem[r.content + i];
          if (held == elem) {
            records_.u8(kOwnElement);
          } else {
            records_.u8(kOtherElement);
            op_id(held);
          }
        } else if (!r.visible) {
          break;  // a tombstone's content is not kept
        } else if (type == ContainerType::Text) {
          internal::utf8_append(text, cs.text[r.content + i]);
        } else {
          list_value(cs.values[r.content + i], elem);
        }
      }
      return true;
    });
    if (type == ContainerType::Text) text_bytes_.str(text);
    if (type != ContainerType::MovableList) return;
    std::vector<std::pair<OpId, const MovElem*>> elems;
    elems.reserve(cs.elems.size());
    for (const auto& [id, e] : cs.elems) elems.emplace_back(id, &e);
    std::sort(elems.begin(), elems.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    records_.uleb(elems.size());
    for (const auto& [id, e] : elems) {
      op_id(id);
      list_value(e->value, id);
      records_.uleb(e->value_lamport);
      records_.uleb(tables_.peer(e->value_peer));
      op_id(e->slot);
      records_.uleb(e->slot_lamport);
      records_.uleb(tables_.peer(e->slot_peer));
      records_.u8(e->deleted ? 1 : 0);
    }
  }

  void op_id(OpId id) {
    records_.uleb(tables_.peer(id.peer));
    records_.uleb(static_cast<std::uint32_t>(id.counter));
  }

  // A list element's value; a child container there is the one its insert made.
  void list_value(const Value& v, OpId elem) {
    if (const ContainerId* c = v.as_container()) {
      const ContainerId child = ContainerId::normal(elem, c->type());
      values_.write(v, &child);
    } else {
      values_.write(v, nullptr);
    }
  }

  const internal::DocCore& core_;
  Tables tables_;
  ByteWriter records_;
  RleWriter run_peer_;
  DeltaRleWriter run_counter_;
  RleWriter run_len_;
  RleWriter run_visible_;
  RefWriter left_, right_;
  ByteWriter text_bytes_, value_bytes_;
  ValueWriter values_;
};

// ---------------------------------------------------------------------------
// Decoding

class StateReader {
 public:
  StateReader(DecodedState& out, std::uint64_t budget) : out_(out), budget_(budget) {}

  // Reads everything after the meta section of the state section.
  std::expected<void, CrdtError> read(ByteReader& r) {
    {
      ByteReader l = r.section();
      const std::uint64_t lamport = l.uleb();
      if (l.ok() && lamport > std::numeric_limits<Lamport>::max()) l.fail("lamport out of range");
      if (l.ok() && !l.at_end()) l.fail("unexpected bytes after the lamport");
      r.absorb(l);
      out_.next_lamport = static_cast<Lamport>(lamport);
    }
    {
      ByteReader t = r.section();
      read_tables(t, tables_);
      r.absorb(t);
    }
    ByteReader records = read_packed_section(r, record_storage_);
    ByteReader runs = read_packed_section(r, run_storage_);
    RleReader run_peer(runs.section());
    DeltaRleReader run_counter(runs.section());
    RleReader run_len(runs.section());
    RleReader run_visible(runs.section());
    RefReader left(runs, tables_);
    RefReader right(runs, tables_);
    if (runs.ok() && !runs.at_end()) runs.fail("unexpected bytes after the run columns");
    r.absorb(runs);
    ByteReader text = read_packed_section(r, text_storage_);
    ValueReader values(read_packed_section(r, value_storage_));
    if (r.ok() && !r.at_end()) r.fail("unexpected bytes after the state");
    if (!r.ok()) return fail(r.error());
    records_ = &records;
    values_ = &values;
    if (!spend(text.remaining()) || !spend(values.reader().remaining())) return fail(kOverBudget);

    for (const ContainerId& id : tables_.containers) {
      if (!id.is_root() && !out_.meta.end.includes(id.op_id())) return fail("container made outside the version");
      auto [it, fresh] = out_.containers.try_emplace(id);
      if (!fresh) return fail("container listed twice");
      if (!spend(sizeof(ContainerState) + 64)) return fail(kOverBudget);
      it->second = std::make_unique<ContainerState>();
      it->second->id = id;
    }
    for (const ContainerId& id : tables_.containers) {
      ContainerState& cs = *out_.containers[id];
      if (auto ok = container(cs, run_peer, run_counter, run_len, run_visible, left, right, text); !ok) return ok;
    }
    const ColumnEnd cols[] = {
        {"records", records.ok() && records.at_end(), &records},
        {"run peer", run_peer.finished_cleanly(), &run_peer.reader()},
        {"run counter", run_counter.finished_cleanly(), &run_counter.reader()},
        {"run length", run_len.finished_cleanly(), &run_len.reader()},
        {"run visibility", run_visible.finished_cleanly(), &run_visible.reader()},
        {"text", text.ok() && text.at_end(), &text},
        {"value", values.reader().ok() && values.reader().at_end(), &values.reader()},
    };
    if (auto fault = column_fault(cols)) return fail(*fault);
    if (!left.check(runs, "left origin") || !right.check(runs, "right origin")) return fail(runs.error());
    return check_tree();
  }

 private:
  std::unexpected<CrdtError> fail(std::string_view what) const { return std::unexpected(decode_error(what)); }

  bool spend(std::uint64_t n) {
    if (n > budget_) return false;
    budget_ -= n;
    return true;
  }

  std::optional<PeerId> peer() {
    const std::uint64_t i = records_->uleb();
    if (!records_->ok()) return std::nullopt;
    if (i >= tables_.peers.size()) {
      records_->fail("peer index out of range");
      return std::nullopt;
    }
    return tables_.peers[i];
  }

  std::optional<OpId> op_id() {
    const auto p = peer();
    const std::uint64_t c = records_->uleb();
    if (!p || !records_->ok()) return std::nullopt;
    if (c > static_cast<std::uint64_t>(kMaxCounter)) {
      records_->fail("counter out of range");
      return std::nullopt;
    }
    return OpId{*p, static_cast<Counter>(c)};
  }

  std::optional<Lamport> lamport() {
    const std::uint64_t l = records_->uleb();
    if (!records_->ok()) return std::nullopt;
    if (l > std::numeric_limits<Lamport>::max()) {
      records_->fail("lamport out of range");
      return std::nullopt;
    }
    return static_cast<Lamport>(l);
  }

  // A list element's value: plain, or the child container its insert made.
  std::optional<Value> list_value(OpId elem) {
    bool deleted = false;
    const ContainerId child = ContainerId::normal(elem, ContainerType::Map);
    auto v = values_->read(&child, false, deleted);
    if (!v) {
      if (values_->reader().ok()) values_->reader().fail("missing value");
      return std::nullopt;
    }
    if (const ContainerId* c = v->as_container(); c && (c->is_root() || c->op_id() != elem)) {
      values_->reader().fail("list value names another container");
      return std::nullopt;
    }
    return v;
  }

  std::expected<void, CrdtError> container(ContainerState& cs, RleReader& run_peer, DeltaRleReader& run_counter,
                                           RleReader& run_len, RleReader& run_visible, RefReader& left,
                                           RefReader& right, ByteReader& text) {
    ByteReader& rec = *records_;
    const std::uint8_t flags = rec.u8();
    if (!rec.ok()) return fail(rec.error());
    if ((flags & ~(kWritten | kHasParent)) != 0) return fail("unknown container flags");
    cs.written = (flags & kWritten) != 0;
    if (flags & kHasParent) {
      const std::uint64_t pi = rec.uleb();
      if (!rec.ok()) return fail(rec.error());
      if (pi >= tables_.containers.size()) return fail("container index out of range");
      cs.parent = tables_.containers[pi];
      if (cs.parent->type() == ContainerType::Map) {
        const std::uint64_t key = rec.uleb();
        if (!rec.ok()) return fail(rec.error());
        if (key >= tables_.strings.size()) return fail("key index out of range");
        cs.parent_key = tables_.strings[static_cast<std::size_t>(key)];
      } else if (auto elem = op_id()) {
        cs.parent_elem = *elem;
      }
      if (!rec.ok()) return fail(rec.error());
    }
    const ContainerType type = cs.id.type();
    if (type == ContainerType::Map) {
      const std::size_t n = rec.count(3);
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t key = rec.uleb();
        const auto lamport_v = lamport();
        const auto p = peer();
        if (!rec.ok() || !lamport_v || !p) return fail(rec.ok() ? "damaged map entry" : rec.error());
        if (key >= tables_.strings.size()) return fail("key index out of range");
        const std::string& k = tables_.strings[static_cast<std::size_t>(key)];
        if (!spend(sizeof(MapEntry) + k.size() + 64)) return fail(kOverBudget);
        auto [it, fresh] = cs.map.try_emplace(k);
        if (!fresh) return fail("map key listed twice");
        bool deleted = false;
        auto v = values_->read(nullptr, true, deleted);
        if (!values_->reader().ok()) return fail(values_->reader().error());
        if (v && v->is_container() && v->as_container()->is_root()) return fail("map value names a root container");
        it->second = MapEntry{std::move(v), *lamport_v, *p};
        if (it->second.value) ++cs.map_live;
      }
      if (!rec.ok()) return fail(rec.error());
      return {};
    }

    cs.seq = std::make_unique<internal::Seq>();
    const std::uint64_t nruns = rec.uleb();
    if (!rec.ok()) return fail(rec.error());
    if (nruns > budget_ / sizeof(SeqRun) || !spend(nruns * (sizeof(SeqRun) + 64))) return fail(kOverBudget);
    std::vector<SeqRun> runs;
    runs.reserve(static_cast<std::size_t>(nruns));
    std::uint64_t visible_len = 0;
    for (std::uint64_t i = 0; i < nruns; ++i) {
      const std::uint64_t pi = run_peer.next();
      const std::int64_t counter = run_counter.next();
      const std::uint64_t len = run_len.next();
      const std::uint64_t vis = run_visible.next();
      for (const ByteReader* col :
           {&run_peer.reader(), &run_counter.reader(), &run_len.reader(), &run_visible.reader()}) {
        if (!col->ok()) return fail(col->error());
      }
      if (pi >= tables_.peers.size()) return fail("peer index out of range");
      if (counter < 0 || len == 0 || vis > 1 || len > static_cast<std::uint64_t>(kMaxCounter) ||
          counter > kMaxCounter - static_cast<std::int64_t>(len) + 1) {
        return fail("sequence run out of range");
      }
      SeqRun run;
      run.id = OpId{tables_.peers[pi], static_cast<Counter>(counter)};
      run.len = static_cast<std::uint32_t>(len);
      run.visible = vis == 1;
      if (counter + static_cast<std::int64_t>(len) > out_.meta.end.get(run.id.peer))
        return fail("sequence run outside the version");
      std::string err;
      const auto l = left.next(run.id, err);
      const auto rr = right.next(run.id, err);
      if (!err.empty()) return fail(err);
      run.has_left = l.has_value();
      if (l) run.left = *l;
      run.has_right = rr.has_value();
      if (rr) run.right = *rr;
      if (type == ContainerType::MovableList) {
        if (len > rec.remaining()) return fail("movable list slots beyond the data");
        run.content = static_cast<std::uint32_t>(cs.slot_elem.size());
        for (std::uint32_t k = 0; k < run.len; ++k) {
          const OpId own{run.id.peer, run.id.counter + static_cast<Counter>(k)};
          const std::uint8_t tag = rec.u8();
          std::optional<OpId> elem = own;
          if (tag == kOtherElement) {
            elem = op_id();
          } else if (tag != kOwnElement && rec.ok()) {
            rec.fail("unknown slot kind");
          }
          if (!rec.ok() || !elem) return fail(rec.ok() ? "damaged slot" : rec.error());
          cs.slot_elem.push_back(*elem);
        }
      } else if (run.visible && type == ContainerType::List) {
        if (len > values_->reader().remaining()) return fail("list values beyond the data");
        run.content = static_cast<std::uint32_t>(cs.values.size());
        for (std::uint32_t k = 0; k < run.len; ++k) {
          auto v = list_value({run.id.peer, run.id.counter + static_cast<Counter>(k)});
          if (!v) return fail(values_->reader().error());
          cs.values.push_back(std::move(*v));
        }
      } else if (run.visible) {
        run.content = static_cast<std::uint32_t>(visible_len);
      }
      if (run.visible) visible_len += run.len;
      runs.push_back(run);
    }
    if (type == ContainerType::Text) {
      const std::string_view s = text.str();
      if (!text.ok()) return fail(text.error());
      const auto scalars = utf8_scalars(s);
      if (!scalars) return fail("text is not valid UTF-8");
      if (*scalars != visible_len) return fail("text length does not match its runs");
      if (!spend(std::uint64_t{*scalars} * sizeof(char32_t))) return fail(kOverBudget);
      cs.text.reserve(*scalars);
      internal::utf8_decode_append(cs.text, s);
    }
    cs.seq->assign(std::move(runs));
    if (type == ContainerType::MovableList) return movable_elements(cs);
    return {};
  }

  std::expected<void, CrdtError> movable_elements(ContainerState& cs) {
    ByteReader& rec = *records_;
    const std::size_t n = rec.count(8);
    for (std::size_t i = 0; i < n; ++i) {
      const auto id = op_id();
      if (!id) return fail(rec.ok() ? "damaged element" : rec.error());
      auto value = list_value(*id);
      if (!value) return fail(values_->reader().error());
      MovElem e;
      e.value = std::move(*value);
      const auto vl = lamport();
      const auto vp = peer();
      const auto slot = op_id();
      const auto sl = lamport();
      const auto sp = peer();
      const std::uint8_t deleted = rec.u8();
      if (!rec.ok() || !vl || !vp || !slot || !sl || !sp) return fail(rec.ok() ? "damaged element" : rec.error());
      if (deleted > 1) return fail("damaged element");
      e.value_lamport = *vl;
      e.value_peer = *vp;
      e.slot = *slot;
      e.slot_lamport = *sl;
      e.slot_peer = *sp;
      e.deleted = deleted == 1;
      if (!spend(sizeof(MovElem) + 64)) return fail(kOverBudget);
      if (!cs.elems.emplace(*id, std::move(e)).second) return fail("element listed twice");
    }
    if (!rec.ok()) return fail(rec.error());
    // A visible slot shows a live element whose place it is.
    bool ok = true;
    cs.seq->for_each_run([&](const SeqRun& r) {
      if (!r.visible) return true;
      for (std::uint32_t k = 0; k < r.len && ok; ++k) {
        auto it = cs.elems.find(cs.slot_elem[r.content + k]);
        ok = it != cs.elems.end() && !it->second.deleted &&
             it->second.slot == OpId{r.id.peer, r.id.counter + static_cast<Counter>(k)};
      }
      return ok;
    });
    if (!ok) return fail("visible slot without its element");
    return {};
  }

  // Every container value names a container whose place is that slot, so
  // each container hangs in at most one place and reads stay finite.
  std::expected<void, CrdtError> check_tree() {
    auto placed = [&](const Value& v, const ContainerId& parent, const std::string* key, OpId elem) {
      const ContainerId* c = v.as_container();
      if (!c) return true;
      auto it = out_.containers.find(*c);
      if (it == out_.containers.end()) return false;
      const ContainerState& child = *it->second;
      if (!child.parent || *child.parent != parent) return false;
      return key ? child.parent_key == *key : child.parent_elem == elem;
    };
    for (const auto& [id, cs] : out_.containers) {
      bool ok = true;
      switch (id.type()) {
        case ContainerType::Map:
          for (const auto& [k, e] : cs->map)
            if (e.value) ok = ok && placed(*e.value, id, &k, {});
          break;
        case ContainerType::List:
          cs->seq->for_each_run([&](const SeqRun& r) {
            for (std::uint32_t i = 0; r.visible && i < r.len && ok; ++i)
              ok = placed(cs->values[r.content + i], id, nullptr, {r.id.peer, r.id.counter + static_cast<Counter>(i)});
            return ok;
          });
          break;
        case ContainerType::MovableList:
          for (const auto& [elem, e] : cs->elems) ok = ok && placed(e.value, id, nullptr, elem);
          break;
        case ContainerType::Text: break;
      }
      if (!ok) return fail("container value out of place");
    }
    return {};
  }

  DecodedState& out_;
  std::uint64_t budget_;
  DecodedTables tables_;
  std::vector<std::uint8_t> record_storage_, run_storage_, text_storage_, value_storage_;
  ByteReader* records_ = nullptr;
  ValueReader* values_ = nullptr;
};

// The body's state section and what follows it.
std::expected<std::pair<ByteReader, ByteReader>, CrdtError> split_body(std::span<const std::uint8_t> body) {
  ByteReader r(body, kEnvelopeSize);
  ByteReader state = r.section();
  if (!r.ok()) return std::unexpected(decode_error(r.error()));
  return std::pair{std::move(state), std::move(r)};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, CrdtError> encode_state_snapshot(internal::DocCore& core) {
  auto history = core.log.history_blobs();
  if (!history) return std::unexpected(history.error());
  ByteWriter out;
  begin_envelope(out, BlobKind::kSnapshot, kStateFormatVersion);
  ByteWriter state;
  BlobMeta meta;
  meta.kind = BlobKind::kSnapshot;
  meta.end = core.vv;
  meta.frontiers = Frontiers(core.frontiers);
  meta.change_count = core.log.size();
  meta.op_count = core.log.op_count();
  write_meta(state, meta);
  StateWriter writer(core);
  if (auto r = writer.write(state); !r) return std::unexpected(r.error());
  out.bytes(state.buffer());
  const std::size_t checked_end = out.size();
  out.uleb(history->size());
  for (const auto& blob : *history) out.bytes(*blob);
  seal_envelope(out, checked_end);
  return out.take();
}

std::expected<std::vector<std::span<const std::uint8_t>>, CrdtError> state_history_blobs(
    std::span<const std::uint8_t> body) {
  auto parts = split_body(body);
  if (!parts) return std::unexpected(parts.error());
  ByteReader& r = parts->second;
  const std::size_t n = r.count(1);
  std::vector<std::span<const std::uint8_t>> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n && r.ok(); ++i) out.push_back(r.bytes());
  if (r.ok() && !r.at_end()) r.fail("unexpected bytes after the history");
  if (!r.ok()) return std::unexpected(decode_error(r.error()));
  return out;
}

std::expected<DecodedState, CrdtError> decode_state_snapshot(std::span<const std::uint8_t> bytes,
                                                             std::uint64_t budget) {
  auto env = open(bytes);
  if (!env) return std::unexpected(env.error());
  if (env->version != kStateFormatVersion) return std::unexpected(decode_error("not a state snapshot"));
  auto parts = split_body(env->body);
  if (!parts) return std::unexpected(parts.error());
  ByteReader& state = parts->first;
  DecodedState out;
  {
    ByteReader m = state.section();
    read_meta(m, out.meta);
    state.absorb(m);
  }
  out.meta.kind = BlobKind::kSnapshot;
  if (!state.ok()) return std::unexpected(decode_error(state.error()));
  for (const OpId& f : out.meta.frontiers.ids())
    if (!out.meta.end.includes(f)) return std::unexpected(decode_error("frontier outside the version"));
  StateReader reader(out, budget);
  if (auto r = reader.read(state); !r) return std::unexpected(r.error());

  auto blobs = state_history_blobs(env->body);
  if (!blobs) return std::unexpected(blobs.error());
  if (blobs->empty() && !out.meta.end.empty()) return std::unexpected(decode_error("history missing"));
  out.history.covers = out.meta.end;
  out.history.changes = out.meta.change_count;
  out.history.ops = out.meta.op_count;
  for (const auto& b : *blobs)
    out.history.blobs.push_back(std::make_shared<const std::vector<std::uint8_t>>(b.begin(), b.end()));
  return out;
}

}  // namespace quarn::crdt::encoding
