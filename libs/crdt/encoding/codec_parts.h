// Pieces shared by the document's binary forms (change lists and state
// snapshots): the tables of peers, strings and containers, operation id
// references, plain values, deflated sections and the blob header.
//
// Writers collect into growing buffers; readers take untrusted bytes, check
// every count and index, and record their first failure (see byte_io.h).
// One-owner-at-a-time values; the free functions are pure.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "crdt/encoding/blob_meta.h"
#include "crdt/encoding/byte_io.h"
#include "crdt/encoding/columns.h"
#include "crdt/encoding/header.h"
#include "crdt/encoding/vv_codec.h"
#include "crdt/error.h"
#include "crdt/ids.h"
#include "crdt/value.h"
#include "crdt/version.h"

namespace quarn::crdt::encoding::parts {

constexpr std::int64_t kMaxCounter = std::numeric_limits<Counter>::max();
// Deepest nesting of plain values read or written. Documents accept values
// only to `json::kMaxDepth` at insert; the codec keeps the wider limit that
// earlier versions stored under, so their documents still load and export.
constexpr int kMaxValueDepth = 512;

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

// A decode failure as the library's error: "cannot decode document data: ...".
CrdtError decode_error(std::string_view what);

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

void write_vv(ByteWriter& w, const VersionVector& vv);
VersionVector to_vv(const std::vector<VvEntry>& entries);

// Writes `raw` as a packed section (deflated when that pays).
void write_packed_section(ByteWriter& out, const std::vector<std::uint8_t>& raw);
// Reads a packed section; inflated bytes live in `storage`.
ByteReader read_packed_section(ByteReader& r, std::vector<std::uint8_t>& storage);

struct DecodedTables {
  std::vector<PeerId> peers;
  std::vector<std::string> strings;
  std::vector<ContainerId> containers;
};

std::optional<ContainerId> read_container_id(ByteReader& r);
void read_tables(ByteReader& r, DecodedTables& t);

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


// One decoded column at the end of a blob: its reader and whether every
// value it holds was taken.
struct ColumnEnd {
  const char* name;
  bool clean;
  const ByteReader* reader;
};
// The first column that failed or holds more than was taken, as a sentence.
std::optional<std::string> column_fault(std::span<const ColumnEnd> columns);

// Counts the Unicode scalars of valid UTF-8; nullopt for invalid text.
std::optional<std::uint32_t> utf8_scalars(std::string_view s);

// The blob header section (versions, frontiers, counts).
void read_meta(ByteReader& r, BlobMeta& meta);
void write_meta(ByteWriter& w, const BlobMeta& meta);

// Checks the envelope; failures as the library's decode error.
std::expected<Envelope, CrdtError> open(std::span<const std::uint8_t> bytes);

}  // namespace quarn::crdt::encoding::parts
