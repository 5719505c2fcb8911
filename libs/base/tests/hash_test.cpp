#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "base/hash.h"
#include "base/json/parse.h"
#include "base/json/writer.h"

namespace quarn::base {
namespace {

using boost::json::value;

TEST(Fnv1a64, KnownValues) {
  struct Case {
    std::string in;
    std::uint64_t hash;
  };
  const std::vector<Case> cases = {
      {"", 14695981039346656037ULL},           // the offset basis
      {"a", 0xaf63dc4c8601ec8cULL},
      {"foobar", 0x85944171f73967e8ULL},
      {std::string("a\0", 2), 620337896427418084ULL},  // one entry id "a" and its zero byte
  };
  for (const Case& t : cases) EXPECT_EQ(fnv1a64(t.in), t.hash) << t.in;

  Fnv1a64 h;
  h.update("a");
  h.update_byte(0);
  EXPECT_EQ(h.value(), 620337896427418084ULL);
}

TEST(CanonicalHash, Vectors) {
  struct Case {
    const char* name;
    value v;
    std::uint64_t hash;
  };
  const std::vector<Case> cases = {
      {"string abc", value("abc"), 0x2438a282edbd6a4fULL},
      {"null", value(nullptr), 0xaf63bd4c8601b7dfULL},
      {"object b then a", value{{"b", {1, "x"}}, {"a", nullptr}}, 0xfed7372c7c81d759ULL},
      {"object a then b", value{{"a", nullptr}, {"b", {1, "x"}}}, 0xfed7372c7c81d759ULL},
      {"unsigned 1 as signed 1", value(std::uint64_t{1}), canonical_hash(value(std::int64_t{1}))},
      {"true", value(true), 0x082f2307b4e88e77ULL},
      {"float 1.5", value(1.5), 0x17c03c13e3f3ae7cULL},
      {"non-finite float as null", value(std::numeric_limits<double>::infinity()), 0xaf63bd4c8601b7dfULL},
  };
  for (const Case& t : cases) EXPECT_EQ(canonical_hash(t.v), t.hash) << t.name;
}

TEST(CanonicalHash, EncodingLayout) {
  struct Case {
    value v;
    std::string bytes;
  };
  using namespace std::string_literals;
  const std::string len1 = "\x01\0\0\0\0\0\0\0"s;
  const std::string len2 = "\x02\0\0\0\0\0\0\0"s;
  const std::string len0 = "\0\0\0\0\0\0\0\0"s;
  const std::vector<Case> cases = {
      {value(false), "\x01\x00"s},
      {value(-5), "\x02"s + len2 + "-5"},
      {value(0.1), "\x02\x03\0\0\0\0\0\0\0"s + "0.1"},
      {value(1.0), "\x02\x03\0\0\0\0\0\0\0"s + "1.0"},
      {value(boost::json::array{}), "\x04"s + len0},
      {value(boost::json::object{}), "\x05"s + len0},
      // Keys sort by bytes: "B" (0x42) before "a" (0x61); no tag byte before a key.
      {value{{"a", 1}, {"B", nullptr}}, "\x05"s + len2 + len1 + "B" + "\x00"s + len1 + "a" + "\x02"s + len1 + "1"},
  };
  for (const Case& t : cases) {
    std::string out;
    append_canonical_encoding(out, t.v);
    EXPECT_EQ(out, t.bytes) << boost::json::serialize(t.v);
  }
}

// The reference vectors of the SipHash paper (key 00..0f, 2-4 rounds) check
// the shared state machine; the 1-3 values were computed independently.
TEST(SipHash, Vectors) {
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  std::string fifteen;
  for (int i = 0; i < 15; ++i) fifteen.push_back(static_cast<char>(i));
  EXPECT_EQ(siphash24("", k0, k1), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash24(fifteen, k0, k1), 0xa129ca6149be45e5ULL);

  std::string sixty_four;
  for (int i = 0; i < 64; ++i) sixty_four.push_back(static_cast<char>(i));
  struct Case {
    std::string in;
    std::uint64_t hash;
  };
  const std::vector<Case> zero_key = {
      {"a", 0x407448d2b89b1813ULL},
      {"abc", 0xc03bc3a0042630f2ULL},
      {"hello world", 0xb1b1f2e707e4ac8aULL},
      {sixty_four, 0x75e05fd5bbc870c6ULL},
      // A stored entry's fingerprint input: compact JSON text, then 0xFF.
      {"{\"id\":1,\"role\":\"user\"}\xff", 0x3a843db9fc2f7568ULL},
  };
  for (const Case& t : zero_key) EXPECT_EQ(siphash13(t.in), t.hash) << t.in;
}

TEST(SipHash, StreamingMatchesOneShot) {
  std::string data;
  for (int i = 0; i < 100; ++i) data.push_back(static_cast<char>(i * 7));
  const std::uint64_t whole = siphash13(data);
  for (std::size_t split : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 63u, 100u}) {
    SipHasher13 h;
    h.write(std::string_view(data).substr(0, split));
    h.write(std::string_view(data).substr(split));
    EXPECT_EQ(h.finish(), whole) << split;
  }
  SipHasher13 h;
  h.write_str("{\"id\":1,\"role\":\"user\"}");
  EXPECT_EQ(h.finish(), 0x3a843db9fc2f7568ULL);
  // finish() does not consume the state.
  EXPECT_EQ(h.finish(), 0x3a843db9fc2f7568ULL);

  // Integer writes are little-endian bytes.
  SipHasher13 a;
  a.write_u64_le(2);
  a.write_u32_le(0x01020304);
  a.write_u8(9);
  SipHasher13 b;
  b.write(std::string_view("\x02\0\0\0\0\0\0\0\x04\x03\x02\x01\x09", 13));
  EXPECT_EQ(a.finish(), b.finish());
}

// A damaged stored entry is named by the hash of its compact JSON text (keys
// in their own order) followed by 0xFF, shown as lower-case hex.
TEST(SipHash, FingerprintOfCompactJsonText) {
  auto v = json::parse_value(
      "{ \"id\": 7, \"role\": \"user\", \"parts\": [{\"kind\": \"text\", \"text\": \"h\u00e9\"}],"
      " \"createdAt\": 1.5, \"deviceId\": \"d\" }");
  ASSERT_TRUE(v.has_value());
  SipHasher13 h;
  h.write_str(json::write(*v));
  EXPECT_EQ(h.finish(), 0x25afd95b1ff006e8ULL);
}

}  // namespace
}  // namespace quarn::base
