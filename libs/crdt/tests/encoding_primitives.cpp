// Byte-level codecs: varints, the reader's bounds checks, column codecs, the
// checksum, the envelope and the version vector's wire encoding.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "crdt/encoding/byte_io.h"
#include "crdt/encoding/checksum.h"
#include "crdt/encoding/columns.h"
#include "crdt/encoding/header.h"
#include "crdt/encoding/vv_codec.h"

namespace quarn::crdt::encoding {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(EncodingVarint, RoundTripsAndRejectsOverlong) {
  const std::uint64_t values[] = {0, 1, 127, 128, 300, 1ull << 32, std::numeric_limits<std::uint64_t>::max()};
  for (auto v : values) {
    ByteWriter w;
    w.uleb(v);
    ByteReader r(w.buffer());
    EXPECT_EQ(r.uleb(), v);
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(r.at_end());
  }
  // Eleven continuation bytes, and a tenth byte above 1: both too long.
  Bytes overlong(11, 0x80);
  ByteReader r1(overlong);
  r1.uleb();
  EXPECT_FALSE(r1.ok());
  EXPECT_NE(r1.error().find("varint too long"), std::string::npos);
  Bytes tenth = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02};
  ByteReader r2(tenth);
  r2.uleb();
  EXPECT_FALSE(r2.ok());
  // A 32-bit varint allows five bytes, the fifth at most 15.
  Bytes ok32 = {0xff, 0xff, 0xff, 0xff, 0x0f};
  ByteReader r3(ok32);
  EXPECT_EQ(r3.uleb32(), 0xffffffffu);
  EXPECT_TRUE(r3.ok());
  Bytes bad32 = {0xff, 0xff, 0xff, 0xff, 0x10};
  ByteReader r4(bad32);
  r4.uleb32();
  EXPECT_FALSE(r4.ok());
}

TEST(EncodingVarint, ZigzagMapsSmallMagnitudesToSmallValues) {
  EXPECT_EQ(zigzag32(0), 0u);
  EXPECT_EQ(zigzag32(-1), 1u);
  EXPECT_EQ(zigzag32(1), 2u);
  EXPECT_EQ(zigzag32(std::numeric_limits<std::int32_t>::min()), 0xffffffffu);
  for (std::int64_t v : std::initializer_list<std::int64_t>{0, -1, 5, -300, std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_EQ(unzigzag64(zigzag64(v)), v);
  }
}

TEST(EncodingReader, FailuresAreStickyAndBounded) {
  // A count far beyond the input fails before anything is allocated.
  ByteWriter w;
  w.uleb(1ull << 40);
  ByteReader r(w.buffer());
  EXPECT_EQ(r.count(1), 0u);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error().find("exceeds the remaining data"), std::string::npos);
  // After a failure every read yields zero.
  EXPECT_EQ(r.uleb(), 0u);
  EXPECT_EQ(r.u8(), 0u);
  EXPECT_TRUE(r.take(1).empty());

  Bytes truncated = {5, 'a', 'b'};
  ByteReader r2(truncated);
  EXPECT_TRUE(r2.str().empty());
  EXPECT_FALSE(r2.ok());
  EXPECT_NE(r2.error().find("at byte"), std::string::npos);
}

TEST(EncodingReader, SectionsKeepFailuresInside) {
  ByteWriter inner;
  inner.uleb(7);
  ByteWriter w;
  w.bytes(inner.buffer());
  w.uleb(9);
  ByteReader r(w.buffer());
  ByteReader s = r.section();
  EXPECT_EQ(s.uleb(), 7u);
  EXPECT_EQ(s.uleb(), 0u);  // past the section's end
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(r.uleb(), 9u);  // the outer reader is unaffected until absorbed
  r.absorb(s);
  EXPECT_FALSE(r.ok());
}

TEST(EncodingColumns, RleAndDeltaRoundTrip) {
  const std::vector<std::uint64_t> values = {3, 3, 3, 0, 0, 9, 3, 3};
  const std::vector<std::int64_t> deltas = {10, 11, 12, 13, 5, -7, -7, 1ll << 40};
  ByteWriter w;
  RleWriter rw;
  for (auto v : values) rw.push(v);
  rw.finish(w);
  DeltaRleWriter dw;
  for (auto v : deltas) dw.push(v);
  dw.finish(w);

  ByteReader r(w.buffer());
  RleReader rr(r.section());
  for (auto v : values) EXPECT_EQ(rr.next(), v);
  EXPECT_TRUE(rr.finished_cleanly());
  DeltaRleReader dr(r.section());
  for (auto v : deltas) EXPECT_EQ(dr.next(), v);
  EXPECT_TRUE(dr.finished_cleanly());
  EXPECT_TRUE(r.ok());
}

TEST(EncodingColumns, RleRejectsEmptyRunsAndShortColumns) {
  ByteWriter w;
  w.uleb(0);  // run of length zero
  w.uleb(4);
  ByteReader r(w.buffer());
  RleReader rr(std::move(r));
  rr.next();
  EXPECT_FALSE(rr.reader().ok());

  ByteWriter w2;
  w2.uleb(2);
  w2.uleb(4);
  RleReader rr2{ByteReader(w2.buffer())};
  EXPECT_EQ(rr2.next(), 4u);
  EXPECT_EQ(rr2.next(), 4u);
  EXPECT_EQ(rr2.next(), 0u);  // the column ran out
  EXPECT_FALSE(rr2.reader().ok());
}

TEST(EncodingChecksum, MatchesKnownCrc32cValues) {
  const std::string digits = "123456789";
  EXPECT_EQ(crc32c({reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()}), 0xE3069283u);
  EXPECT_EQ(crc32c({}), 0u);
  Bytes zeros(32, 0);
  EXPECT_EQ(crc32c(zeros), 0x8A9136AAu);
  // Continuing a checksum equals one pass.
  Bytes data(100);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  const auto whole = crc32c(data);
  const auto part = crc32c(std::span<const std::uint8_t>(data).subspan(37), crc32c(std::span<const std::uint8_t>(data).first(37)));
  EXPECT_EQ(whole, part);
}

TEST(EncodingEnvelope, DetectsEveryKindOfDamage) {
  ByteWriter w;
  begin_envelope(w, BlobKind::kUpdates);
  w.str("payload");
  seal_envelope(w);
  Bytes good = w.take();
  auto env = open_envelope(good);
  ASSERT_TRUE(env.has_value()) << env.error();
  EXPECT_EQ(env->kind, BlobKind::kUpdates);
  EXPECT_EQ(env->body.size(), 8u);

  struct Case {
    const char* name;
    std::size_t index;  // byte to flip, or size to truncate to
    bool truncate;
    const char* error;
  };
  const Case cases[] = {
      {"magic", 0, false, "bad magic"},
      {"version", 4, false, "unsupported format version"},
      {"kind", 5, false, "unknown blob kind"},
      {"checksum", 7, false, "checksum mismatch"},
      {"body", 12, false, "checksum mismatch"},
      {"short", 6, true, "bad magic"},
      {"empty", 0, true, "empty input"},
      {"cut body", 14, true, "checksum mismatch"},
  };
  for (const auto& c : cases) {
    Bytes bad = good;
    if (c.truncate) {
      bad.resize(c.index);
    } else {
      bad[c.index] ^= 0x40;
    }
    auto res = open_envelope(bad);
    ASSERT_FALSE(res.has_value()) << c.name;
    EXPECT_NE(res.error().find(c.error), std::string::npos) << c.name << ": " << res.error();
  }
}

TEST(EncodingVersionVector, FixedLayoutByteForByte) {
  // Empty vector: the single byte 0.
  {
    ByteWriter w;
    write_vv_entries(w, {});
    EXPECT_EQ(w.buffer(), Bytes({0x00}));
  }
  // Two entries, written sorted by peer: count, then peer (LEB128) and the
  // counter as zigzag LEB128.
  {
    ByteWriter w;
    write_vv_entries(w, {{300, 64}, {1, 1}});
    EXPECT_EQ(w.buffer(), Bytes({0x02, 0x01, 0x02, 0xAC, 0x02, 0x80, 0x01}));
  }
  // A full 64-bit peer and the largest counter.
  {
    ByteWriter w;
    write_vv_entries(w, {{0xFFFFFFFFFFFFFFFFull, std::numeric_limits<std::int32_t>::max()}});
    EXPECT_EQ(w.buffer(), Bytes({0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0xFE, 0xFF,
                                 0xFF, 0xFF, 0x0F}));
  }
  // Equal vectors give equal bytes whatever the insertion order.
  {
    ByteWriter a, b;
    write_vv_entries(a, {{5, 1}, {2, 9}, {7, 3}});
    write_vv_entries(b, {{7, 3}, {5, 1}, {2, 9}});
    EXPECT_EQ(a.buffer(), b.buffer());
  }
}

TEST(EncodingVersionVector, ReaderAcceptsAnyOrderAndRejectsDamage) {
  // Unsorted entries with trailing bytes: accepted, trailing bytes ignored.
  Bytes unsorted = {0x02, 0xAC, 0x02, 0x80, 0x01, 0x01, 0x02, 0xEE, 0xEE};
  ByteReader r(unsorted);
  auto vv = read_vv_entries(r);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(vv, (std::vector<VvEntry>{{1, 1}, {300, 64}}));

  const std::vector<Bytes> bad = {
      {},                                          // nothing at all
      {0x01},                                      // entry missing
      {0x01, 0x05},                                // counter missing
      {0x01, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x10},  // counter varint too long
      {0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x02},  // peer too long
      {0x01, 0x05, 0x01},                          // negative counter (-1)
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},  // absurd count
  };
  for (const auto& b : bad) {
    ByteReader br(b);
    read_vv_entries(br);
    EXPECT_FALSE(br.ok()) << b.size();
  }
}

}  // namespace
}  // namespace quarn::crdt::encoding
