#include "crdt/encoding/codec_parts.h"

#include <zlib.h>

#include "base/json/parse.h"

#include "crdt/encoding/vv_codec.h"
#include "crdt/internal/utf8.h"

namespace quarn::crdt::encoding::parts {

static_assert(kMaxValueDepth >= json::kMaxDepth);

CrdtError decode_error(std::string_view what) {
  return CrdtError(CrdtError::Kind::Decode, "cannot decode document data: " + std::string(what));
}

void write_vv(ByteWriter& w, const VersionVector& vv) {
  write_vv_entries(w, {vv.entries().begin(), vv.entries().end()});
}

VersionVector to_vv(const std::vector<VvEntry>& entries) {
  VersionVector vv;
  for (auto [p, c] : entries) vv.set(p, c);
  return vv;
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

std::optional<std::string> column_fault(std::span<const ColumnEnd> columns) {
  for (const auto& col : columns) {
    if (!col.reader->ok()) return col.reader->error();
    if (!col.clean) return std::string(col.name) + " column has extra data";
  }
  return std::nullopt;
}

std::optional<std::uint32_t> utf8_scalars(std::string_view s) {
  std::size_t n = 0;
  if (!internal::utf8_valid(s, &n) || n > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(n);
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

void write_meta(ByteWriter& out, const BlobMeta& meta) {
  ByteWriter w;
  write_vv(w, meta.end);
  write_vv(w, meta.start);
  w.uleb(meta.frontiers.size());
  for (const auto& id : meta.frontiers.ids()) {
    w.uleb(id.peer);
    w.uleb(static_cast<std::uint32_t>(id.counter));
  }
  w.uleb(meta.change_count);
  w.uleb(meta.op_count);
  out.bytes(w.buffer());
}

std::expected<Envelope, CrdtError> open(std::span<const std::uint8_t> bytes) {
  auto env = open_envelope(bytes);
  if (!env) return std::unexpected(decode_error(env.error()));
  return *env;
}

}  // namespace quarn::crdt::encoding::parts
