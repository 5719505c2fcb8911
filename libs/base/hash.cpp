#include "base/hash.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/json/writer.h"

namespace quarn::base {
namespace {

void append_u64_le(std::string& out, std::uint64_t n) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
}

void append_sized(std::string& out, std::string_view bytes) {
  append_u64_le(out, bytes.size());
  out.append(bytes);
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  SipState(std::uint64_t k0, std::uint64_t k1)
      : v0(k0 ^ 0x736f6d6570736575ULL),
        v1(k1 ^ 0x646f72616e646f6dULL),
        v2(k0 ^ 0x6c7967656e657261ULL),
        v3(k1 ^ 0x7465646279746573ULL) {}

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t m, int rounds) {
    v3 ^= m;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= m;
  }

  std::uint64_t finalize(std::uint64_t tail, std::uint64_t length, int c_rounds, int d_rounds) {
    const std::uint64_t b = ((length & 0xFF) << 56) | tail;
    compress(b, c_rounds);
    v2 ^= 0xFF;
    for (int i = 0; i < d_rounds; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

std::uint64_t siphash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds) {
  SipState s(k0, k1);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le(p + i, 8), c_rounds);
  return s.finalize(load_le(p + whole, bytes.size() - whole), bytes.size(), c_rounds, d_rounds);
}

}  // namespace

std::uint64_t fnv1a64(std::string_view bytes) {
  Fnv1a64 h;
  h.update(bytes);
  return h.value();
}

void append_canonical_encoding(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out.push_back('\x00');
      return;
    case boost::json::kind::bool_:
      out.push_back('\x01');
      out.push_back(v.get_bool() ? '\x01' : '\x00');
      return;
    case boost::json::kind::int64:
      out.push_back('\x02');
      append_sized(out, std::to_string(v.get_int64()));
      return;
    case boost::json::kind::uint64:
      out.push_back('\x02');
      append_sized(out, std::to_string(v.get_uint64()));
      return;
    case boost::json::kind::double_: {
      const double d = v.get_double();
      if (!std::isfinite(d)) {
        out.push_back('\x00');
        return;
      }
      out.push_back('\x02');
      append_sized(out, json::format_f64(d));
      return;
    }
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      out.push_back('\x03');
      append_sized(out, std::string_view(s.data(), s.size()));
      return;
    }
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      out.push_back('\x04');
      append_u64_le(out, a.size());
      for (const auto& e : a) append_canonical_encoding(out, e);
      return;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(o.size());
      for (const auto& kv : o) members.push_back(&kv);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });  // byte order
      out.push_back('\x05');
      append_u64_le(out, members.size());
      for (const auto* kv : members) {
        append_sized(out, kv->key());
        append_canonical_encoding(out, kv->value());
      }
      return;
    }
  }
}

std::uint64_t canonical_hash(const boost::json::value& v) {
  std::string bytes;
  append_canonical_encoding(bytes, v);
  return fnv1a64(bytes);
}

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1) {
  const SipState s(k0, k1);
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

void SipHasher13::compress(std::uint64_t m) {
  SipState s(0, 0);
  s.v0 = v0_;
  s.v1 = v1_;
  s.v2 = v2_;
  s.v3 = v3_;
  s.compress(m, 1);
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

void SipHasher13::write(std::span<const std::uint8_t> bytes) {
  length_ += bytes.size();
  std::size_t i = 0;
  // Fill the pending word first.
  while (ntail_ != 0 && i < bytes.size()) {
    tail_ |= static_cast<std::uint64_t>(bytes[i++]) << (8 * ntail_);
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  for (; i + 8 <= bytes.size(); i += 8) compress(load_le(bytes.data() + i, 8));
  for (; i < bytes.size(); ++i) tail_ |= static_cast<std::uint64_t>(bytes[i]) << (8 * ntail_++);
}

void SipHasher13::write(std::string_view bytes) {
  write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void SipHasher13::write_u8(std::uint8_t v) { write(std::span<const std::uint8_t>(&v, 1)); }

void SipHasher13::write_u32_le(std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                             static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  write(std::span<const std::uint8_t>(b, 4));
}

void SipHasher13::write_u64_le(std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  write(std::span<const std::uint8_t>(b, 8));
}

void SipHasher13::write_str(std::string_view s) {
  write(s);
  write_u8(0xFF);
}

std::uint64_t SipHasher13::finish() const {
  SipState s(0, 0);
  s.v0 = v0_;
  s.v1 = v1_;
  s.v2 = v2_;
  s.v3 = v3_;
  return s.finalize(tail_, length_, 1, 3);
}

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
  return siphash(bytes, k0, k1, 1, 3);
}

std::uint64_t siphash24(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
  return siphash(bytes, k0, k1, 2, 4);
}

}  // namespace quarn::base
