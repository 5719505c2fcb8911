// Sources of random bytes, passed to code that needs randomness so tests can
// fix it.
//
//   std::string id = Uuid::new_v4(random).to_string();   // random: RandomSource&
//
// `secure_random_source()` is the system's secure source and is safe from any
// thread. A SeededRandomSource is deterministic and has one owner at a time.
#pragma once

#include <cstdint>
#include <span>

namespace quarn::base {

// Fills buffers with random bytes.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;
  [[nodiscard]] std::uint64_t next_u64();
};

// The operating system's secure random source (shared; never fails: a system
// without one stops the process).
[[nodiscard]] RandomSource& secure_random_source();

// A deterministic source for tests: the same seed gives the same bytes.
class SeededRandomSource final : public RandomSource {
 public:
  explicit SeededRandomSource(std::uint64_t seed) : state_(seed) {}
  void fill(std::span<std::uint8_t> out) override;

 private:
  std::uint64_t state_;
};

}  // namespace quarn::base
