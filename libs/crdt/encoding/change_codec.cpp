#include "crdt/encoding/change_codec.h"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>

#include "crdt/encoding/codec_parts.h"
#include "crdt/encoding/state_codec.h"

namespace quarn::crdt::encoding {
namespace {

using internal::Change;
using internal::ListInsert;
using internal::ListMove;
using internal::ListSet;
using internal::MapSet;
using internal::Op;
using internal::SeqDelete;
using internal::TextInsert;

using namespace parts;

enum OpKind : std::uint8_t { kMapSet = 0, kListInsert = 1, kTextInsert = 2, kSeqDelete = 3, kListMove = 4, kListSet = 5 };

VersionVector start_of(std::span<const Change* const> changes) {
  std::unordered_map<PeerId, Counter> lo;
  for (const Change* c : changes) {
    auto [it, fresh] = lo.try_emplace(c->id.peer, c->id.counter);
    if (!fresh) it->second = std::min(it->second, c->id.counter);
  }
  VersionVector vv;
  for (auto [p, c] : lo) vv.set(p, c);
  return vv;
}

VersionVector end_of(std::span<const Change* const> changes) {
  VersionVector vv;
  for (const Change* c : changes) vv.extend_to(c->id.peer, c->end());
  return vv;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, CrdtError> encode_blob(BlobKind kind, std::span<const Change> changes,
                                                                 const VersionVector& vv, const Frontiers& frontiers) {
  std::vector<const Change*> ptrs;
  ptrs.reserve(changes.size());
  for (const auto& c : changes) ptrs.push_back(&c);
  return encode_blob(kind, std::span<const Change* const>(ptrs), vv, frontiers);
}

std::expected<std::vector<std::uint8_t>, CrdtError> encode_blob(BlobKind kind,
                                                                 std::span<const Change* const> changes,
                                                                 const VersionVector& vv, const Frontiers& frontiers) {
  ByteWriter out;
  begin_envelope(out, kind);

  std::size_t op_total = 0;
  for (const Change* c : changes) op_total += c->ops.size();

  {
    BlobMeta meta;
    if (kind == BlobKind::kSnapshot) {
      meta.end = vv;
      meta.frontiers = frontiers;
    } else {
      meta.end = end_of(changes);
      meta.start = start_of(changes);
    }
    meta.change_count = changes.size();
    meta.op_count = op_total;
    write_meta(out, meta);
  }

  Tables tables;
  // Change columns.
  RleWriter ch_peer;
  DeltaRleWriter ch_counter, ch_lamport, ch_time;
  RleWriter ch_nops, ch_ndeps;
  RleWriter ch_msg;
  RefWriter deps;
  // Op columns.
  RleWriter op_container, op_kind;
  RleWriter op_size;
  RefWriter left, right, elem;
  RleWriter span_peer, span_len;
  DeltaRleWriter span_start;
  ByteWriter text_bytes, value_bytes;
  ValueWriter values(value_bytes);

  for (const Change* cp : changes) {
    const Change& c = *cp;
    ch_peer.push(tables.peer(c.id.peer));
    ch_counter.push(c.id.counter);
    ch_lamport.push(c.lamport);
    ch_time.push(c.timestamp);
    ch_msg.push(c.message.empty() ? 0 : tables.string(c.message) + 1ull);
    ch_nops.push(c.ops.size());
    ch_ndeps.push(c.deps.size());
    for (const auto& d : c.deps) deps.push(d, c.id, tables);

    Counter counter = c.id.counter;
    for (const Op& op : c.ops) {
      const OpId self{c.id.peer, counter};
      op_container.push(tables.container(op.container));
      std::visit(
          [&](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, MapSet>) {
              op_kind.push(kMapSet);
              op_size.push(tables.string(o.key));
              if (o.value) {
                const ContainerId child = o.value->is_container()
                                              ? ContainerId::normal(self, o.value->as_container()->type())
                                              : ContainerId();
                values.write(*o.value, o.value->is_container() ? &child : nullptr);
              } else {
                value_bytes.u8(kDeletedKey);
              }
            } else if constexpr (std::is_same_v<T, ListInsert>) {
              op_kind.push(kListInsert);
              op_size.push(o.values.size());
              left.push(o.left, self, tables);
              right.push(o.right, self, tables);
              for (std::size_t i = 0; i < o.values.size(); ++i) {
                const Value& v = o.values[i];
                if (v.is_container()) {
                  const ContainerId child = ContainerId::normal(
                      OpId{self.peer, self.counter + static_cast<Counter>(i)}, v.as_container()->type());
                  values.write(v, &child);
                } else {
                  values.write(v, nullptr);
                }
              }
            } else if constexpr (std::is_same_v<T, TextInsert>) {
              op_kind.push(kTextInsert);
              op_size.push(o.text.size());
              left.push(o.left, self, tables);
              right.push(o.right, self, tables);
              text_bytes.raw(o.text);
            } else if constexpr (std::is_same_v<T, SeqDelete>) {
              op_kind.push(kSeqDelete);
              op_size.push(o.spans.size());
              for (const auto& s : o.spans) {
                span_peer.push(tables.peer(s.peer));
                span_start.push(s.start);
                span_len.push(static_cast<std::uint64_t>(static_cast<std::int64_t>(s.end) - s.start));
              }
            } else if constexpr (std::is_same_v<T, ListMove>) {
              op_kind.push(kListMove);
              op_size.push(0);
              elem.push(o.elem, self, tables);
              left.push(o.left, self, tables);
              right.push(o.right, self, tables);
            } else if constexpr (std::is_same_v<T, ListSet>) {
              op_kind.push(kListSet);
              op_size.push(0);
              elem.push(o.elem, self, tables);
              const ContainerId child =
                  o.value.is_container() ? ContainerId::normal(self, o.value.as_container()->type()) : ContainerId();
              values.write(o.value, o.value.is_container() ? &child : nullptr);
            }
          },
          op.content);
      counter += static_cast<Counter>(internal::op_len(op));
    }
  }

  tables.write(out);
  ch_peer.finish(out);
  ch_counter.finish(out);
  ch_lamport.finish(out);
  ch_nops.finish(out);
  ch_time.finish(out);
  ch_msg.finish(out);
  ch_ndeps.finish(out);
  deps.finish(out);
  op_container.finish(out);
  op_kind.finish(out);
  op_size.finish(out);
  left.finish(out);
  right.finish(out);
  elem.finish(out);
  span_peer.finish(out);
  span_start.finish(out);
  span_len.finish(out);
  if (!values.ok()) {
    return std::unexpected(CrdtError(CrdtError::Kind::Encode, "cannot encode a value nested deeper than " +
                                                                  std::to_string(kMaxValueDepth) + " levels"));
  }
  write_packed_section(out, text_bytes.buffer());
  write_packed_section(out, value_bytes.buffer());
  seal_envelope(out);
  return out.take();
}

std::expected<BlobMeta, CrdtError> read_blob_meta(std::span<const std::uint8_t> bytes) {
  auto env = open(bytes);
  if (!env) return std::unexpected(env.error());
  ByteReader r(env->body, kEnvelopeSize);
  BlobMeta meta;
  meta.kind = env->kind;
  // A state snapshot's header opens its state section.
  ByteReader state = env->version == kStateFormatVersion ? r.section() : r;
  ByteReader m = state.section();
  read_meta(m, meta);
  state.absorb(m);
  r.absorb(state);
  if (!r.ok()) return std::unexpected(decode_error(r.error()));
  return meta;
}

namespace {

std::expected<DecodedBlob, CrdtError> decode_changes(const Envelope& env, std::span<const std::uint8_t> bytes,
                                                     std::uint64_t& budget);

}  // namespace

std::expected<DecodedBlob, CrdtError> decode_blob(std::span<const std::uint8_t> bytes, std::uint64_t budget) {
  auto env = open(bytes);
  if (!env) return std::unexpected(env.error());
  if (env->version == kFormatVersion) return decode_changes(*env, bytes, budget);
  // A state snapshot: the changes of its history blobs, one after the other.
  auto meta = read_blob_meta(bytes);
  if (!meta) return std::unexpected(meta.error());
  auto blobs = state_history_blobs(env->body);
  if (!blobs) return std::unexpected(blobs.error());
  DecodedBlob out;
  out.meta = std::move(*meta);
  for (const auto& blob : *blobs) {
    auto inner = open(blob);
    if (!inner) return std::unexpected(inner.error());
    if (inner->version != kFormatVersion) return std::unexpected(decode_error("nested state snapshot"));
    auto part = decode_changes(*inner, blob, budget);
    if (!part) return std::unexpected(part.error());
    if (out.changes.empty()) {
      out.changes = std::move(part->changes);
    } else {
      out.changes.insert(out.changes.end(), std::make_move_iterator(part->changes.begin()),
                         std::make_move_iterator(part->changes.end()));
    }
  }
  return out;
}

namespace {

std::expected<DecodedBlob, CrdtError> decode_changes(const Envelope& env, std::span<const std::uint8_t> bytes,
                                                     std::uint64_t& budget) {
  ByteReader r(env.body, kEnvelopeSize);
  DecodedBlob out;
  out.meta.kind = env.kind;
  {
    ByteReader m = r.section();
    read_meta(m, out.meta);
    r.absorb(m);
  }
  DecodedTables tables;
  {
    ByteReader t = r.section();
    read_tables(t, tables);
    r.absorb(t);
  }
  if (!r.ok()) return std::unexpected(decode_error(r.error()));

  RleReader ch_peer(r.section());
  DeltaRleReader ch_counter(r.section());
  DeltaRleReader ch_lamport(r.section());
  RleReader ch_nops(r.section());
  DeltaRleReader ch_time(r.section());
  RleReader ch_msg(r.section());
  RleReader ch_ndeps(r.section());
  RefReader deps(r, tables);
  RleReader op_container(r.section());
  RleReader op_kind(r.section());
  RleReader op_size(r.section());
  RefReader left(r, tables);
  RefReader right(r, tables);
  RefReader elem(r, tables);
  RleReader span_peer(r.section());
  DeltaRleReader span_start(r.section());
  RleReader span_len(r.section());
  std::vector<std::uint8_t> text_storage, value_storage;
  ByteReader text_bytes = read_packed_section(r, text_storage);
  ValueReader values(read_packed_section(r, value_storage));
  if (r.ok() && !r.at_end()) r.fail("unexpected bytes after the last column");
  if (!r.ok()) return std::unexpected(decode_error(r.error()));

  if (out.meta.change_count > out.meta.op_count) {
    return std::unexpected(decode_error("change count exceeds the operation count"));
  }
  // What the decoded changes take in memory is charged as they are produced;
  // declared counts alone allocate nothing beyond the input's size. The text
  // and value sections are already in memory, each at most a fixed multiple
  // of the input, and are charged up front.
  auto spend = [&budget](std::uint64_t n) {
    if (n > budget) return false;
    budget -= n;
    return true;
  };
  // Reservations follow declared counts only up to a bound tied to the input.
  const std::size_t kReserveCap = bytes.size() / 2 + 4096;
  constexpr const char* kOverBudget = "decoded history exceeds the memory limit";
  if (!spend(text_bytes.remaining()) || !spend(values.reader().remaining())) {
    return std::unexpected(decode_error(kOverBudget));
  }

  std::string err;
  auto fail = [&](std::string_view what) -> std::unexpected<CrdtError> {
    return std::unexpected(decode_error(what));
  };

  out.changes.reserve(std::min<std::size_t>(out.meta.change_count, kReserveCap));
  std::uint64_t ops_left = out.meta.op_count;
  for (std::uint64_t ci = 0; ci < out.meta.change_count; ++ci) {
    Change c;
    const std::uint64_t pi = ch_peer.next();
    const std::int64_t counter = ch_counter.next();
    const std::int64_t lamport = ch_lamport.next();
    const std::uint64_t nops = ch_nops.next();
    c.timestamp = ch_time.next();
    const std::uint64_t msg = ch_msg.next();
    const std::uint64_t ndeps = ch_ndeps.next();
    for (const ByteReader* col : {&ch_peer.reader(), &ch_counter.reader(), &ch_lamport.reader(), &ch_nops.reader(),
                                  &ch_time.reader(), &ch_msg.reader(), &ch_ndeps.reader()}) {
      if (!col->ok()) return fail(col->error());
    }
    if (pi >= tables.peers.size()) return fail("peer index out of range");
    if (counter < 0 || counter > kMaxCounter) return fail("change counter out of range");
    if (lamport < 0 || lamport > std::numeric_limits<Lamport>::max()) return fail("lamport out of range");
    if (msg > tables.strings.size()) return fail("message index out of range");
    if (nops == 0 || nops > ops_left) return fail("operation count of a change out of range");
    if (ndeps > budget / sizeof(OpId) || !spend(sizeof(Change) + ndeps * sizeof(OpId))) return fail(kOverBudget);
    ops_left -= nops;
    c.id = OpId{tables.peers[pi], static_cast<Counter>(counter)};
    c.lamport = static_cast<Lamport>(lamport);
    if (msg > 0) c.message = tables.strings[msg - 1];
    c.deps.reserve(std::min<std::size_t>(ndeps, kReserveCap));
    for (std::uint64_t d = 0; d < ndeps; ++d) {
      auto dep = deps.next(c.id, err);
      if (!err.empty()) return fail(err);
      if (!dep) {
        if (!deps.check(r, "dependency")) return fail(r.error());
        return fail("missing dependency");
      }
      c.deps.push_back(*dep);
    }

    std::int64_t op_counter = counter;
    c.ops.reserve(std::min<std::size_t>(nops, kReserveCap));
    for (std::uint64_t oi = 0; oi < nops; ++oi) {
      if (op_counter > kMaxCounter) return fail("operation counter out of range");
      const OpId self{c.id.peer, static_cast<Counter>(op_counter)};
      const std::uint64_t cidx = op_container.next();
      const std::uint64_t kind = op_kind.next();
      const std::uint64_t size = op_size.next();
      for (const ByteReader* col : {&op_container.reader(), &op_kind.reader(), &op_size.reader()}) {
        if (!col->ok()) return fail(col->error());
      }
      if (cidx >= tables.containers.size()) return fail("container index out of range");
      if (!spend(sizeof(Op))) return fail(kOverBudget);
      Op& op = c.ops.emplace_back();
      op.container = tables.containers[cidx];
      op.counter = self.counter;
      bool deleted = false;
      switch (kind) {
        case kMapSet: {
          if (size >= tables.strings.size()) return fail("key index out of range");
          auto& m = op.content.emplace<MapSet>();
          m.key = tables.strings[size];
          const ContainerId child = ContainerId::normal(self, ContainerType::Map);
          m.value = values.read(&child, true, deleted);
          if (!values.reader().ok()) return fail(values.reader().error());
          break;
        }
        case kListInsert: {
          if (size == 0 || size > values.reader().remaining()) return fail("inserted value count out of range");
          if (!spend(size * sizeof(Value))) return fail(kOverBudget);
          auto& ins = op.content.emplace<ListInsert>();
          ins.left = left.next(self, err);
          ins.right = right.next(self, err);
          if (!err.empty()) return fail(err);
          ins.values.reserve(std::min<std::size_t>(size, kReserveCap));
          for (std::uint64_t i = 0; i < size; ++i) {
            const ContainerId child =
                ContainerId::normal(OpId{self.peer, static_cast<Counter>(op_counter + static_cast<std::int64_t>(i))},
                                    ContainerType::Map);
            auto v = values.read(&child, false, deleted);
            if (!v) return fail(values.reader().ok() ? "missing value" : values.reader().error());
            ins.values.push_back(std::move(*v));
          }
          break;
        }
        case kTextInsert: {
          auto& ins = op.content.emplace<TextInsert>();
          ins.left = left.next(self, err);
          ins.right = right.next(self, err);
          if (!err.empty()) return fail(err);
          auto b = text_bytes.take(static_cast<std::size_t>(std::min<std::uint64_t>(size, SIZE_MAX)));
          if (!text_bytes.ok()) return fail(text_bytes.error());
          ins.text.assign(reinterpret_cast<const char*>(b.data()), b.size());
          auto n = utf8_scalars(ins.text);
          if (!n) return fail("inserted text is not valid UTF-8");
          if (*n == 0) return fail("empty text insert");
          ins.len = *n;
          break;
        }
        case kSeqDelete: {
          if (size == 0) return fail("deleted span count out of range");
          if (size > budget / sizeof(IdSpan) || !spend(size * sizeof(IdSpan))) return fail(kOverBudget);
          auto& del = op.content.emplace<SeqDelete>();
          del.spans.reserve(std::min<std::size_t>(size, kReserveCap));
          for (std::uint64_t i = 0; i < size; ++i) {
            const std::uint64_t sp = span_peer.next();
            const std::int64_t start = span_start.next();
            const std::uint64_t len = span_len.next();
            for (const ByteReader* col : {&span_peer.reader(), &span_start.reader(), &span_len.reader()}) {
              if (!col->ok()) return fail(col->error());
            }
            if (sp >= tables.peers.size()) return fail("peer index out of range");
            if (start < 0 || len == 0 || start > kMaxCounter || len > static_cast<std::uint64_t>(kMaxCounter - start)) {
              return fail("deleted span out of range");
            }
            del.spans.push_back(IdSpan{tables.peers[sp], static_cast<Counter>(start),
                                       static_cast<Counter>(start + static_cast<std::int64_t>(len))});
          }
          break;
        }
        case kListMove: {
          if (size != 0) return fail("bad move operation");
          auto& mv = op.content.emplace<ListMove>();
          auto e = elem.next(self, err);
          mv.left = left.next(self, err);
          mv.right = right.next(self, err);
          if (!err.empty()) return fail(err);
          if (!e) return fail("move without an element");
          mv.elem = *e;
          break;
        }
        case kListSet: {
          if (size != 0) return fail("bad set operation");
          auto& set = op.content.emplace<ListSet>();
          auto e = elem.next(self, err);
          if (!err.empty()) return fail(err);
          if (!e) return fail("set without an element");
          set.elem = *e;
          const ContainerId child = ContainerId::normal(self, ContainerType::Map);
          auto v = values.read(&child, false, deleted);
          if (!v) return fail(values.reader().ok() ? "missing value" : values.reader().error());
          set.value = std::move(*v);
          break;
        }
        default:
          return fail("unknown operation kind " + std::to_string(kind));
      }
      op_counter += internal::op_len(op);
    }
    if (op_counter > kMaxCounter + 1) return fail("change counters out of range");
    if (static_cast<std::uint64_t>(lamport) + static_cast<std::uint64_t>(op_counter - counter) >
        std::numeric_limits<Lamport>::max()) {
      return fail("lamport out of range");
    }
    if (auto bad = internal::validate_change(c)) return fail("invalid change: " + *bad);
    out.changes.push_back(std::move(c));
  }
  if (ops_left != 0) return fail("operation count does not match the changes");

  // Every column must be used up exactly.
  const ColumnEnd cols[] = {
      {"peer", ch_peer.finished_cleanly(), &ch_peer.reader()},
      {"counter", ch_counter.finished_cleanly(), &ch_counter.reader()},
      {"lamport", ch_lamport.finished_cleanly(), &ch_lamport.reader()},
      {"op count", ch_nops.finished_cleanly(), &ch_nops.reader()},
      {"timestamp", ch_time.finished_cleanly(), &ch_time.reader()},
      {"message", ch_msg.finished_cleanly(), &ch_msg.reader()},
      {"dependency count", ch_ndeps.finished_cleanly(), &ch_ndeps.reader()},
      {"container", op_container.finished_cleanly(), &op_container.reader()},
      {"kind", op_kind.finished_cleanly(), &op_kind.reader()},
      {"size", op_size.finished_cleanly(), &op_size.reader()},
      {"span peer", span_peer.finished_cleanly(), &span_peer.reader()},
      {"span start", span_start.finished_cleanly(), &span_start.reader()},
      {"span length", span_len.finished_cleanly(), &span_len.reader()},
      {"text", text_bytes.ok() && text_bytes.at_end(), &text_bytes},
      {"value", values.reader().ok() && values.reader().at_end(), &values.reader()},
  };
  if (auto fault = column_fault(cols)) return fail(*fault);
  if (!deps.check(r, "dependency") || !left.check(r, "left anchor") || !right.check(r, "right anchor") ||
      !elem.check(r, "element")) {
    return fail(r.error());
  }
  return out;
}

}  // namespace

}  // namespace quarn::crdt::encoding
