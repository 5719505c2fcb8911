#include "base/random.h"

#include "base/crypto.h"

namespace quarn::base {
namespace {

class SecureRandomSource final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override { secure_random(out); }
};

}  // namespace

std::uint64_t RandomSource::next_u64() {
  std::uint8_t b[8];
  fill(b);
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(b[i]) << (8 * i);
  return v;
}

RandomSource& secure_random_source() {
  static SecureRandomSource source;
  return source;
}

void SeededRandomSource::fill(std::span<std::uint8_t> out) {
  // SplitMix64: tiny, fast and well mixed; not for secrets.
  std::size_t i = 0;
  while (i < out.size()) {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    for (int k = 0; k < 8 && i < out.size(); ++k, ++i) out[i] = static_cast<std::uint8_t>(z >> (8 * k));
  }
}

}  // namespace quarn::base
