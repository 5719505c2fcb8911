#include "crdt/encoding/change_codec.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json/parse.h"
#include "crdt/encoding/columns.h"
#include "crdt/encoding/vv_codec.h"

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

constexpr std::int64_t kMaxCounter = std::numeric_limits<Counter>::max();
// Deepest nesting of plain values read or written. Documents accept values
// only to `json::kMaxDepth` at insert; the codec keeps the wider limit that
// earlier versions stored under, so their documents still load and export.
constexpr int kMaxValueDepth = 512;
static_assert(kMaxValueDepth >= json::kMaxDepth);

enum OpKind : std::uint8_t { kMapSet = 0, kListInsert = 1, kTextInsert = 2, kSeqDelete = 3, kListMove = 4, kListSet = 5 };

// How an operation id reference (an anchor, a dependency, a moved element)
// is written: most references point at the previous operation of the same
// peer or repeat the previous reference, so those cost no column bytes.
enum RefTag : std::uint8_t { kAbsent = 0, kPrevOfSelf = 1, kSameAsLast = 2, kExplicit = 3 };

enum ValueTag : std::uint8_t {
  kNull = 0,
  kFalse = 1,
  kTrue = 2,
  kI64 = 3,
  kF64 = 4,
  kString = 5,
  kList = 6,
  kMap = 7,
  kChildContainer = 8,     // the container the operation creates at this slot
  kOtherContainer = 9,     // any other container id, written in full
  kDeletedKey = 10,        // MapSet without a value
};

CrdtError decode_error(std::string_view what) {
  return CrdtError(CrdtError::Kind::Decode, "cannot decode document data: " + std::string(what));
}

// ---------------------------------------------------------------------------
// Encoding

class Tables {
 public:
  std::uint32_t peer(PeerId p) {
    if (!peers_.empty() && p == last_peer_) return last_peer_index_;
    auto [it, fresh] = peer_index_.try_emplace(p, static_cast<std::uint32_t>(peers_.size()));
    if (fresh) peers_.push_back(p);
    last_peer_ = p;
    last_peer_index_ = it->second;
    return it->second;
  }
  std::uint32_t string(std::string_view s) {
    auto [it, fresh] = string_index_.try_emplace(s, static_cast<std::uint32_t>(strings_.size()));
    if (fresh) strings_.push_back(s);
    return it->second;
  }
  std::uint32_t container(const ContainerId& id) {
    if (last_container_ != nullptr && *last_container_ == id) return last_container_index_;
    auto [it, fresh] = container_index_.try_emplace(id, static_cast<std::uint32_t>(containers_.size()));
    if (fresh) containers_.push_back(&it->first);
    last_container_ = &it->first;
    last_container_index_ = it->second;
    return it->second;
  }

  void write(ByteWriter& out) const {
    ByteWriter w;
    w.uleb(peers_.size());
    for (PeerId p : peers_) w.uleb(p);
    w.uleb(strings_.size());
    for (auto s : strings_) w.str(s);
    w.uleb(containers_.size());
    for (const ContainerId* c : containers_) write_container_id(w, *c);
    out.bytes(w.buffer());
  }

  static void write_container_id(ByteWriter& w, const ContainerId& c) {
    if (c.is_root()) {
      w.u8(static_cast<std::uint8_t>(c.type()));
      w.str(c.root_name());
    } else {
      w.u8(static_cast<std::uint8_t>(0x10 | static_cast<std::uint8_t>(c.type())));
      w.uleb(c.op_id().peer);
      w.uleb(static_cast<std::uint32_t>(c.op_id().counter));
    }
  }

 private:
  std::vector<PeerId> peers_;
  std::unordered_map<PeerId, std::uint32_t> peer_index_;
  PeerId last_peer_ = 0;
  std::uint32_t last_peer_index_ = 0;
  std::vector<std::string_view> strings_;
  std::unordered_map<std::string_view, std::uint32_t> string_index_;
  std::vector<const ContainerId*> containers_;
  std::unordered_map<ContainerId, std::uint32_t> container_index_;
  const ContainerId* last_container_ = nullptr;
  std::uint32_t last_container_index_ = 0;
};

class RefWriter {
 public:
  void push(const std::optional<OpId>& ref, OpId self, Tables& tables) {
    if (!ref) {
      tags_.push(kAbsent);
      return;
    }
    if (ref->peer == self.peer && ref->counter == self.counter - 1) {
      tags_.push(kPrevOfSelf);
    } else if (last_ && *last_ == *ref) {
      tags_.push(kSameAsLast);
    } else {
      tags_.push(kExplicit);
      peers_.push(tables.peer(ref->peer));
      counters_.push(ref->counter);
    }
    last_ = ref;
  }
  void finish(ByteWriter& out) {
    tags_.finish(out);
    peers_.finish(out);
    counters_.finish(out);
  }

 private:
  RleWriter tags_;
  RleWriter peers_;
  DeltaRleWriter counters_;
  std::optional<OpId> last_;
};

class ValueWriter {
 public:
  explicit ValueWriter(ByteWriter& out) : w_(out) {}

  // False once a value nested deeper than the readers accept was met.
  bool ok() const { return ok_; }

  // `child` is the container id this slot would create.
  void write(const Value& v, const ContainerId* child, int depth = 0) {
    if (depth > kMaxValueDepth) {
      ok_ = false;
      w_.u8(kNull);
      return;
    }
    switch (v.kind()) {
      case Value::Kind::Null: w_.u8(kNull); break;
      case Value::Kind::Bool: w_.u8(*v.as_bool() ? kTrue : kFalse); break;
      case Value::Kind::I64:
        w_.u8(kI64);
        w_.sleb(*v.as_i64());
        break;
      case Value::Kind::F64:
        w_.u8(kF64);
        w_.f64(*v.as_f64());
        break;
      case Value::Kind::String:
        w_.u8(kString);
        w_.str(*v.as_string());
        break;
      case Value::Kind::List: {
        const auto& l = *v.as_list();
        w_.u8(kList);
        w_.uleb(l.size());
        for (const auto& e : l) write(e, nullptr, depth + 1);
        break;
      }
      case Value::Kind::Map: {
        const auto& m = *v.as_map();
        w_.u8(kMap);
        w_.uleb(m.size());
        for (const auto& [k, e] : m) {
          w_.str(k);
          write(e, nullptr, depth + 1);
        }
        break;
      }
      case Value::Kind::Container: {
        const ContainerId& c = *v.as_container();
        if (child != nullptr && c == *child) {
          w_.u8(kChildContainer);
          w_.u8(static_cast<std::uint8_t>(c.type()));
        } else {
          w_.u8(kOtherContainer);
          Tables::write_container_id(w_, c);
        }
        break;
      }
    }
  }

 private:
  ByteWriter& w_;
  bool ok_ = true;
};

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

void write_vv(ByteWriter& w, const VersionVector& vv) {
  write_vv_entries(w, {vv.entries().begin(), vv.entries().end()});
}

// Text and value bytes are the bulk of a document; they are deflated when
// that pays. A packed section is a mode byte (0 stored, 1 deflated), then for
// deflated data the unpacked size and the deflate stream. The unpacked size
// may be at most kMaxInflation times the packed size (plus a small slack), so
// a hostile section cannot make the reader allocate much more than it sent.
constexpr std::uint64_t kMaxInflation = 64;
constexpr std::uint64_t kInflationSlack = 65536;
constexpr std::size_t kMinPackSize = 512;

void write_packed_section(ByteWriter& out, const std::vector<std::uint8_t>& raw) {
  ByteWriter w;
  if (raw.size() >= kMinPackSize) {
    uLongf packed_len = compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> packed(packed_len);
    if (compress2(packed.data(), &packed_len, raw.data(), static_cast<uLong>(raw.size()), Z_BEST_SPEED) == Z_OK &&
        packed_len + 16 < raw.size() && raw.size() <= kMaxInflation * packed_len + kInflationSlack) {
      w.u8(1);
      w.uleb(raw.size());
      w.raw(std::span<const std::uint8_t>(packed.data(), packed_len));
      out.bytes(w.buffer());
      return;
    }
  }
  w.u8(0);
  w.raw(raw);
  out.bytes(w.buffer());
}

// Reads a packed section; inflated bytes live in `storage`.
ByteReader read_packed_section(ByteReader& r, std::vector<std::uint8_t>& storage) {
  ByteReader s = r.section();
  const std::size_t base = s.offset();
  const std::uint8_t mode = s.u8();
  if (!s.ok()) {
    r.absorb(s);
    return ByteReader({}, base);
  }
  if (mode == 0) return s;
  if (mode != 1) {
    s.fail("unknown packing mode");
    r.absorb(s);
    return ByteReader({}, base);
  }
  const std::uint64_t size = s.uleb();
  const auto packed = s.take(s.remaining());
  if (s.ok() && size > kMaxInflation * packed.size() + kInflationSlack) s.fail("packed section inflates too far");
  if (!s.ok()) {
    r.absorb(s);
    return ByteReader({}, base);
  }
  storage.resize(static_cast<std::size_t>(size));
  uLongf out_len = static_cast<uLongf>(size);
  const int rc = uncompress(storage.data(), &out_len, packed.data(), static_cast<uLong>(packed.size()));
  if (rc != Z_OK || out_len != size) {
    r.fail("damaged packed section");
    storage.clear();
    return ByteReader({}, base);
  }
  return ByteReader(storage, base);
}

// ---------------------------------------------------------------------------
// Decoding

struct DecodedTables {
  std::vector<PeerId> peers;
  std::vector<std::string> strings;
  std::vector<ContainerId> containers;
};

std::optional<ContainerId> read_container_id(ByteReader& r) {
  const std::uint8_t tag = r.u8();
  if (!r.ok()) return std::nullopt;
  const std::uint8_t type = tag & 0x0f;
  if (type > static_cast<std::uint8_t>(ContainerType::Text) || (tag & 0xe0) != 0) {
    r.fail("unknown container kind");
    return std::nullopt;
  }
  if ((tag & 0x10) == 0) {
    auto name = r.str();
    if (!r.ok()) return std::nullopt;
    return ContainerId::root(name, static_cast<ContainerType>(type));
  }
  const PeerId peer = r.uleb();
  const std::uint64_t counter = r.uleb();
  if (!r.ok()) return std::nullopt;
  if (counter > static_cast<std::uint64_t>(kMaxCounter)) {
    r.fail("container counter out of range");
    return std::nullopt;
  }
  return ContainerId::normal(OpId{peer, static_cast<Counter>(counter)}, static_cast<ContainerType>(type));
}

void read_tables(ByteReader& r, DecodedTables& t) {
  std::size_t n = r.count(1);
  t.peers.reserve(n);
  for (std::size_t i = 0; i < n && r.ok(); ++i) t.peers.push_back(r.uleb());
  n = r.count(1);
  t.strings.reserve(n);
  for (std::size_t i = 0; i < n && r.ok(); ++i) t.strings.emplace_back(r.str());
  n = r.count(2);
  t.containers.reserve(n);
  for (std::size_t i = 0; i < n && r.ok(); ++i) {
    auto c = read_container_id(r);
    if (c) t.containers.push_back(std::move(*c));
  }
  if (r.ok() && !r.at_end()) r.fail("unexpected bytes after the tables");
}

class RefReader {
 public:
  RefReader() = default;
  RefReader(ByteReader& outer, const DecodedTables& t)
      : tables_(&t), tags_(outer.section()), peers_(outer.section()), counters_(outer.section()) {}

  // Returns nullopt for an absent reference; failures are recorded in `err`.
  std::optional<OpId> next(OpId self, std::string& err) {
    const std::uint64_t tag = tags_.next();
    switch (tag) {
      case kAbsent: return std::nullopt;
      case kPrevOfSelf:
        if (self.counter <= 0) {
          err = "reference before the first operation";
          return std::nullopt;
        }
        last_ = OpId{self.peer, self.counter - 1};
        return last_;
      case kSameAsLast:
        if (!last_) {
          err = "repeated reference with nothing before it";
          return std::nullopt;
        }
        return last_;
      case kExplicit: {
        const std::uint64_t pi = peers_.next();
        const std::int64_t c = counters_.next();
        if (pi >= tables_->peers.size()) {
          err = "peer index out of range";
          return std::nullopt;
        }
        if (c < 0 || c > kMaxCounter) {
          err = "counter out of range";
          return std::nullopt;
        }
        last_ = OpId{tables_->peers[pi], static_cast<Counter>(c)};
        return last_;
      }
      default:
        if (tags_.reader().ok()) err = "unknown reference kind";
        return std::nullopt;
    }
  }

  bool check(ByteReader& outer, std::string_view name) const {
    for (const ByteReader* r : {&tags_.reader(), &peers_.reader(), &counters_.reader()}) outer.absorb(*r);
    if (outer.ok() && !(tags_.finished_cleanly() && peers_.finished_cleanly() && counters_.finished_cleanly())) {
      outer.fail(std::string(name) + " column has extra data");
    }
    return outer.ok();
  }

 private:
  const DecodedTables* tables_ = nullptr;
  RleReader tags_;
  RleReader peers_;
  DeltaRleReader counters_;
  std::optional<OpId> last_;
};

class ValueReader {
 public:
  explicit ValueReader(ByteReader r) : r_(std::move(r)) {}

  // `child` is the container id this slot would create; nullptr where a value
  // may not create one. `allow_deleted` admits the MapSet delete marker.
  std::optional<Value> read(const ContainerId* child, bool allow_deleted, bool& deleted) {
    deleted = false;
    const std::uint8_t tag = r_.u8();
    if (!r_.ok()) return std::nullopt;
    if (tag == kDeletedKey) {
      if (!allow_deleted) {
        r_.fail("misplaced delete marker");
        return std::nullopt;
      }
      deleted = true;
      return std::nullopt;
    }
    if (tag == kChildContainer) {
      const std::uint8_t type = r_.u8();
      if (!r_.ok()) return std::nullopt;
      if (child == nullptr || type > static_cast<std::uint8_t>(ContainerType::Text)) {
        r_.fail("misplaced child container");
        return std::nullopt;
      }
      return Value(ContainerId::normal(child->op_id(), static_cast<ContainerType>(type)));
    }
    if (tag == kOtherContainer) {
      auto id = read_container_id(r_);
      if (!id) return std::nullopt;
      return Value(std::move(*id));
    }
    return read_plain(tag, 0);
  }

  const ByteReader& reader() const { return r_; }
  ByteReader& reader() { return r_; }

 private:
  std::optional<Value> read_plain(std::uint8_t tag, int depth) {
    if (depth > kMaxValueDepth) {
      r_.fail("value nested too deeply");
      return std::nullopt;
    }
    switch (tag) {
      case kNull: return Value();
      case kFalse: return Value(false);
      case kTrue: return Value(true);
      case kI64: {
        const std::int64_t v = r_.sleb();
        if (!r_.ok()) return std::nullopt;
        return Value(v);
      }
      case kF64: {
        const double v = r_.f64();
        if (!r_.ok()) return std::nullopt;
        return Value(v);
      }
      case kString: {
        auto s = r_.str();
        if (!r_.ok()) return std::nullopt;
        return Value(s);
      }
      case kList: {
        const std::size_t n = r_.count(1);
        Value::List list;
        list.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
          const std::uint8_t t = r_.u8();
          auto e = r_.ok() ? read_plain(t, depth + 1) : std::nullopt;
          if (!e) return std::nullopt;
          list.push_back(std::move(*e));
        }
        if (!r_.ok()) return std::nullopt;
        return Value(std::move(list));
      }
      case kMap: {
        const std::size_t n = r_.count(2);
        Value::Map map;
        for (std::size_t i = 0; i < n; ++i) {
          auto k = r_.str();
          const std::uint8_t t = r_.u8();
          auto e = r_.ok() ? read_plain(t, depth + 1) : std::nullopt;
          if (!e) return std::nullopt;
          map.insert_or_assign(std::string(k), std::move(*e));
        }
        if (!r_.ok()) return std::nullopt;
        return Value(std::move(map));
      }
      default:
        r_.fail("unknown value kind " + std::to_string(tag));
        return std::nullopt;
    }
  }

  ByteReader r_;
};

// Counts the Unicode scalars of valid UTF-8; nullopt for invalid text.
std::optional<std::uint32_t> utf8_scalars(std::string_view s) {
  std::uint32_t n = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++p;
      ++n;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return std::nullopt;
    }
    if (static_cast<std::size_t>(end - p) < len) return std::nullopt;
    for (std::size_t i = 1; i < len; ++i) {
      if ((p[i] & 0xc0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return std::nullopt;
    }
    p += len;
    ++n;
  }
  return n;
}

VersionVector to_vv(const std::vector<VvEntry>& entries) {
  VersionVector vv;
  for (auto [p, c] : entries) vv.set(p, c);
  return vv;
}

void read_meta(ByteReader& r, BlobMeta& meta) {
  meta.end = to_vv(read_vv_entries(r));
  meta.start = to_vv(read_vv_entries(r));
  const std::size_t nf = r.count(2);
  std::vector<OpId> ids;
  ids.reserve(nf);
  for (std::size_t i = 0; i < nf && r.ok(); ++i) {
    const PeerId p = r.uleb();
    const std::uint32_t c = r.uleb32();
    if (r.ok() && c > static_cast<std::uint32_t>(kMaxCounter)) r.fail("frontier counter out of range");
    ids.push_back(OpId{p, static_cast<Counter>(c)});
  }
  meta.frontiers = Frontiers(std::move(ids));
  meta.change_count = r.uleb();
  meta.op_count = r.uleb();
  if (r.ok() && !r.at_end()) r.fail("unexpected bytes after the header");
}

std::expected<Envelope, CrdtError> open(std::span<const std::uint8_t> bytes) {
  auto env = open_envelope(bytes);
  if (!env) return std::unexpected(decode_error(env.error()));
  return *env;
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
    ByteWriter meta;
    if (kind == BlobKind::kSnapshot) {
      write_vv(meta, vv);
      write_vv(meta, VersionVector());
      meta.uleb(frontiers.size());
      for (const auto& id : frontiers.ids()) {
        meta.uleb(id.peer);
        meta.uleb(static_cast<std::uint32_t>(id.counter));
      }
    } else {
      write_vv(meta, end_of(changes));
      write_vv(meta, start_of(changes));
      meta.uleb(0);
    }
    meta.uleb(changes.size());
    meta.uleb(op_total);
    out.bytes(meta.buffer());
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
  ByteReader m = r.section();
  read_meta(m, meta);
  r.absorb(m);
  if (!r.ok()) return std::unexpected(decode_error(r.error()));
  return meta;
}

std::expected<DecodedBlob, CrdtError> decode_blob(std::span<const std::uint8_t> bytes, std::uint64_t budget) {
  auto env = open(bytes);
  if (!env) return std::unexpected(env.error());
  ByteReader r(env->body, kEnvelopeSize);
  DecodedBlob out;
  out.meta.kind = env->kind;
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
  struct Col {
    const char* name;
    bool clean;
    const ByteReader* reader;
  };
  const Col cols[] = {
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
  for (const auto& col : cols) {
    if (!col.reader->ok()) return fail(col.reader->error());
    if (!col.clean) return fail(std::string(col.name) + " column has extra data");
  }
  if (!deps.check(r, "dependency") || !left.check(r, "left anchor") || !right.check(r, "right anchor") ||
      !elem.check(r, "element")) {
    return fail(r.error());
  }
  return out;
}

}  // namespace quarn::crdt::encoding
