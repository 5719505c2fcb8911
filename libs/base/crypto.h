// Cryptographic helpers on OpenSSL 3: SHA-256, Ed25519 keys, signatures and
// checks, secure random bytes, and lower-case hexadecimal.
//
//   std::string digest = sha256_hex(bytes);            // 64 hex digits
//   Ed25519KeyPair key = Ed25519KeyPair::generate();
//   Ed25519Signature sig = key.sign(message);
//   bool ok = ed25519_verify(key.public_key(), message, sig);
//
// Byte strings are held in std::string; fixed-size keys and signatures in
// std::array. All functions are safe from any thread; a Sha256 object has one
// owner at a time; an Ed25519KeyPair is an immutable value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarn::base {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// A failure of the crypto library, or a key or signature of the wrong form.
struct CryptoError {
  enum class Kind { kBadKey, kBadLength, kLibrary };
  Kind kind;
  std::string detail;
  [[nodiscard]] std::string message() const;
};

// Lower-case hexadecimal of bytes ("00ff").
[[nodiscard]] std::string hex_encode(std::string_view bytes);
[[nodiscard]] std::string hex_encode(std::span<const std::uint8_t> bytes);

// Bytes of hexadecimal text (either case, even length); none when malformed.
[[nodiscard]] std::optional<std::string> hex_decode(std::string_view text);

// The bytes of a fixed-size array as a byte string, and back (none when the
// length differs).
[[nodiscard]] std::string to_bytes(std::span<const std::uint8_t> bytes);
template <std::size_t N>
[[nodiscard]] std::optional<std::array<std::uint8_t, N>> array_from_bytes(std::string_view bytes) {
  if (bytes.size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(bytes[i]);
  return out;
}

[[nodiscard]] Sha256Digest sha256(std::string_view bytes);
// Lower-case hexadecimal SHA-256 (64 digits).
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// Incremental SHA-256 for data that arrives in pieces (files, streams).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given; the object then starts over.
  [[nodiscard]] Sha256Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Fills `out` from the operating system's secure random source. Never fails:
// a system without a working random source stops the process.
void secure_random(std::span<std::uint8_t> out);
[[nodiscard]] std::string secure_random_bytes(std::size_t n);

// An Ed25519 signing key: the 32-byte private seed and its public key.
class Ed25519KeyPair {
 public:
  // A new key from the secure random source.
  [[nodiscard]] static Ed25519KeyPair generate();
  // The key of a stored seed.
  [[nodiscard]] static std::expected<Ed25519KeyPair, CryptoError> from_seed(const Ed25519Seed& seed);

  [[nodiscard]] const Ed25519Seed& seed() const { return seed_; }
  [[nodiscard]] const Ed25519PublicKey& public_key() const { return public_key_; }

  // The signature of `message` (deterministic, as Ed25519 is).
  [[nodiscard]] Ed25519Signature sign(std::string_view message) const;

 private:
  Ed25519KeyPair() = default;
  Ed25519Seed seed_{};
  Ed25519PublicKey public_key_{};
};

// Whether `signature` is a valid Ed25519 signature of `message` by `key`.
// A malformed key gives false.
[[nodiscard]] bool ed25519_verify(const Ed25519PublicKey& key, std::string_view message,
                                  const Ed25519Signature& signature);

}  // namespace quarn::base
