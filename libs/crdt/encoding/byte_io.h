// Byte-level reading and writing for the document's binary formats.
//
// ByteWriter appends LEB128 varints, zigzag varints, fixed little-endian
// integers and length-prefixed byte strings to a growing buffer.
//
// ByteReader reads the same from untrusted bytes. Every read is bounds
// checked; the first failure is recorded ("sticky") together with the byte
// offset, and every later read returns zero, so decoding loops end by
// themselves and the caller checks `ok()` once per section. Counts that size
// an allocation go through `count()`, which refuses any count that the
// remaining bytes could not possibly hold, so hostile input can never make the
// decoder allocate more than a small multiple of its own size.
//
// Both types are one-owner-at-a-time values (no internal locking).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::crdt::encoding {

// Zigzag maps signed to unsigned so small magnitudes stay small varints.
constexpr std::uint64_t zigzag64(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
constexpr std::int64_t unzigzag64(std::uint64_t v) {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}
constexpr std::uint32_t zigzag32(std::int32_t v) {
  return (static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31);
}
constexpr std::int32_t unzigzag32(std::uint32_t v) {
  return static_cast<std::int32_t>(v >> 1) ^ -static_cast<std::int32_t>(v & 1);
}

// Appends encoded values to an owned buffer.
class ByteWriter {
 public:
  ByteWriter() = default;

  void u8(std::uint8_t v) { buf_.push_back(v); }
  void uleb(std::uint64_t v) {
    while (v >= 0x80) {
      buf_.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    buf_.push_back(static_cast<std::uint8_t>(v));
  }
  void sleb(std::int64_t v) { uleb(zigzag64(v)); }
  void zigzag_i32(std::int32_t v) { uleb(zigzag32(v)); }
  void u32le(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64le(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void f64(double v);
  void raw(std::span<const std::uint8_t> bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
  void raw(std::string_view bytes) {
    buf_.insert(buf_.end(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size());
  }
  // Length (varint) followed by the bytes.
  void bytes(std::span<const std::uint8_t> b) { uleb(b.size()); raw(b); }
  void str(std::string_view s) { uleb(s.size()); raw(s); }

  std::size_t size() const { return buf_.size(); }
  std::vector<std::uint8_t>& buffer() { return buf_; }
  const std::vector<std::uint8_t>& buffer() const { return buf_; }
  std::vector<std::uint8_t> take() { return std::move(buf_); }

  // Overwrites 4 bytes at `at` (which must already be written).
  void patch_u32le(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) buf_[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }

 private:
  std::vector<std::uint8_t> buf_;
};

// Reads encoded values from borrowed, untrusted bytes.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> data, std::size_t base_offset = 0)
      : data_(data), base_(base_offset) {}

  bool ok() const { return error_.empty(); }
  // The first failure as a sentence ("... at byte N"); empty when ok.
  const std::string& error() const { return error_; }
  // Records a failure unless one is already recorded; later reads yield zero.
  void fail(std::string_view what);

  std::size_t offset() const { return base_ + pos_; }
  std::size_t remaining() const { return ok() ? data_.size() - pos_ : 0; }
  bool at_end() const { return pos_ == data_.size(); }

  std::uint8_t u8();
  // At most 10 bytes, value fits 64 bits.
  std::uint64_t uleb() {
    if (pos_ < data_.size() && data_[pos_] < 0x80) return data_[pos_++];
    return uleb_slow();
  }
  std::uint32_t uleb32();           // at most 5 bytes, value fits 32 bits
  std::int64_t sleb() { return unzigzag64(uleb()); }
  std::int32_t zigzag_i32() { return unzigzag32(uleb32()); }
  std::uint32_t u32le();
  std::uint64_t u64le();
  double f64();

  // A count of items that each take at least `min_bytes_each` encoded bytes
  // (1 when unsure). Fails when the remaining input cannot hold that many.
  std::size_t count(std::size_t min_bytes_each = 1);
  // A count bounded by an explicit limit as well (for items that may be
  // encoded in zero bytes, e.g. run lengths).
  std::size_t count_at_most(std::uint64_t limit, std::string_view what);

  // `n` raw bytes, borrowed from the input; empty span on failure.
  std::span<const std::uint8_t> take(std::size_t n);
  // Length-prefixed bytes / text.
  std::span<const std::uint8_t> bytes() { return take(count(1)); }
  std::string_view str() {
    auto b = bytes();
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }
  // A length-prefixed sub-section as its own reader; failures inside it
  // must be copied back with `absorb`.
  ByteReader section();
  // Copies a nested reader's failure into this one.
  void absorb(const ByteReader& inner) {
    if (!inner.ok()) fail_exact(inner.error());
  }

 private:
  std::uint64_t uleb_slow();
  void fail_exact(std::string text) {
    if (error_.empty()) error_ = std::move(text);
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::size_t base_ = 0;
  std::string error_;
};

}  // namespace quarn::crdt::encoding
