// Non-cryptographic hashes with fixed, portable results: values computed here
// are stored, compared across devices and shown, so they must never change.
//
// - FNV-1a, 64 bits (standard offset basis and prime).
// - The canonical hash of a JSON value: FNV-1a over a canonical byte encoding
//   in which object keys are sorted, so the order keys were written in does
//   not matter (checksums of transcript entries).
// - SipHash-1-3 with a 128-bit key, 64-bit result (fingerprints and digests;
//   all users here take the all-zero key).
//
//   std::uint64_t h = fnv1a64("abc");
//   SipHasher13 s;  s.write_u64_le(n);  s.write_str(name);  std::uint64_t d = s.finish();
//
// Hasher objects are cheap values, one owner at a time; free functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace boost::json {
class value;
}

namespace quarn::base {

inline constexpr std::uint64_t kFnv64OffsetBasis = 0xcbf29ce484222325ULL;  // 14695981039346656037
inline constexpr std::uint64_t kFnv64Prime = 0x100000001b3ULL;             // 1099511628211

// Incremental 64-bit FNV-1a: for each byte, xor it in, then multiply by the prime.
class Fnv1a64 {
 public:
  void update(std::string_view bytes) {
    for (char c : bytes) {
      state_ ^= static_cast<unsigned char>(c);
      state_ *= kFnv64Prime;
    }
  }
  void update_byte(std::uint8_t b) {
    state_ ^= b;
    state_ *= kFnv64Prime;
  }
  [[nodiscard]] std::uint64_t value() const { return state_; }

 private:
  std::uint64_t state_ = kFnv64OffsetBasis;
};

[[nodiscard]] std::uint64_t fnv1a64(std::string_view bytes);

// The canonical byte encoding of a JSON value, written recursively:
//   null                 0x00
//   true / false         0x01, then 0x01 / 0x00
//   number               0x02, length as u64 LE, the number's JSON text
//   string               0x03, byte length as u64 LE, the UTF-8 bytes
//   array                0x04, element count as u64 LE, each element
//   object               0x05, key count as u64 LE, then for each key in
//                        ascending byte order: key length as u64 LE, key
//                        bytes, the value's encoding (no tag before a key)
// Numbers are written as the JSON writer prints them (integers as decimal
// digits, floats in shortest round-trip form); a non-finite float, which JSON
// cannot hold, encodes as null.
void append_canonical_encoding(std::string& out, const boost::json::value& v);

// FNV-1a 64 over the canonical encoding of `v`.
[[nodiscard]] std::uint64_t canonical_hash(const boost::json::value& v);

// SipHash with 1 compression and 3 finalization rounds, streaming. Bytes may
// arrive in any split; the result depends only on their concatenation.
class SipHasher13 {
 public:
  explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);

  void write(std::span<const std::uint8_t> bytes);
  void write(std::string_view bytes);
  void write_u8(std::uint8_t v);
  void write_u32_le(std::uint32_t v);
  void write_u64_le(std::uint64_t v);
  // The text's bytes followed by the byte 0xFF (how a string is hashed as a
  // whole value, so that "ab","c" and "a","bc" differ).
  void write_str(std::string_view s);

  // The 64-bit hash of everything written so far; the hasher stays usable.
  [[nodiscard]] std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;      // pending bytes, little-endian
  std::size_t ntail_ = 0;       // number of pending bytes (0..7)
  std::uint64_t length_ = 0;    // total bytes written
};

// SipHash-1-3 of `bytes` under the key (k0, k1).
[[nodiscard]] std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

// SipHash-2-4 of `bytes` (the reference variant; same state machine).
[[nodiscard]] std::uint64_t siphash24(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

}  // namespace quarn::base
