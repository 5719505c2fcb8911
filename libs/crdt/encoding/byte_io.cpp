#include "crdt/encoding/byte_io.h"

#include <bit>
#include <cstring>

namespace quarn::crdt::encoding {

void ByteWriter::f64(double v) { u64le(std::bit_cast<std::uint64_t>(v)); }

void ByteReader::fail(std::string_view what) {
  if (!error_.empty()) return;
  error_ = std::string(what) + " at byte " + std::to_string(offset());
  pos_ = data_.size();
}

std::uint8_t ByteReader::u8() {
  if (pos_ >= data_.size()) {
    fail("unexpected end of data");
    return 0;
  }
  return data_[pos_++];
}

std::uint64_t ByteReader::uleb_slow() {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos_ >= data_.size()) {
      fail("unexpected end of data in a varint");
      return 0;
    }
    const std::uint8_t b = data_[pos_++];
    if (i == 9 && b > 1) {
      fail("varint too long");
      return 0;
    }
    v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  fail("varint too long");
  return 0;
}

std::uint32_t ByteReader::uleb32() {
  std::uint32_t v = 0;
  for (int i = 0; i < 5; ++i) {
    if (pos_ >= data_.size()) {
      fail("unexpected end of data in a varint");
      return 0;
    }
    const std::uint8_t b = data_[pos_++];
    if (i == 4 && b > 15) {
      fail("varint too long");
      return 0;
    }
    v |= static_cast<std::uint32_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  fail("varint too long");
  return 0;
}

std::uint32_t ByteReader::u32le() {
  auto b = take(4);
  if (b.size() != 4) return 0;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(b[i]) << (8 * i);
  return v;
}

std::uint64_t ByteReader::u64le() {
  auto b = take(8);
  if (b.size() != 8) return 0;
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(b[i]) << (8 * i);
  return v;
}

double ByteReader::f64() { return std::bit_cast<double>(u64le()); }

std::size_t ByteReader::count(std::size_t min_bytes_each) {
  const std::uint64_t n = uleb();
  if (!ok()) return 0;
  if (min_bytes_each == 0) min_bytes_each = 1;
  if (n > remaining() / min_bytes_each) {
    fail("count " + std::to_string(n) + " exceeds the remaining data");
    return 0;
  }
  return static_cast<std::size_t>(n);
}

std::size_t ByteReader::count_at_most(std::uint64_t limit, std::string_view what) {
  const std::uint64_t n = uleb();
  if (!ok()) return 0;
  if (n > limit) {
    fail(std::string(what) + " " + std::to_string(n) + " out of range");
    return 0;
  }
  return static_cast<std::size_t>(n);
}

std::span<const std::uint8_t> ByteReader::take(std::size_t n) {
  if (!ok()) return {};
  if (n > data_.size() - pos_) {
    fail("unexpected end of data");
    return {};
  }
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

ByteReader ByteReader::section() {
  const std::size_t n = count(1);
  const std::size_t start = offset();
  auto b = take(n);
  ByteReader inner(b, start);
  if (!ok()) inner.fail_exact(error_);
  return inner;
}

}  // namespace quarn::crdt::encoding
