// Base64 (RFC 4648) in the standard ("+/") and URL-safe ("-_") alphabets,
// with or without "=" padding.
//
// Decoding is strict: padding must be canonical when required and absent
// when forbidden, no white space or foreign characters are allowed, and the
// unused bits of the last symbol must be zero, so every byte string has
// exactly one accepted text per mode.
//
//   base64_encode("hi")                                -> "aGk="
//   base64_encode("hi", Base64Alphabet::kUrlSafe, false) -> "aGk"
//   base64_decode("aGk=")                              -> "hi"
//
// Byte strings are held in std::string. All functions are pure and safe from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quarn::base {

enum class Base64Alphabet { kStandard, kUrlSafe };

enum class Base64Padding {
  kRequired,   // canonical "=" padding to a multiple of four characters
  kForbidden,  // no "=" at all
  kOptional,   // either form, but padding, when present, must be canonical
};

// A refused Base64 text; `message()` is the sentence to show.
struct Base64Error {
  enum class Kind {
    kInvalidByte,        // a character outside the alphabet, or "=" before the end
    kInvalidLength,      // a final group of one symbol
    kInvalidLastSymbol,  // the last symbol has unused bits set
    kInvalidPadding,     // padding missing, forbidden or of the wrong length
  };
  Kind kind;
  std::size_t offset = 0;  // of the offending character (byte kinds only)
  std::uint8_t byte = 0;   // the offending character (byte kinds only)

  // "Invalid symbol 36, offset 3.", "Invalid input length.",
  // "Invalid last symbol 66, offset 2.", "Invalid padding".
  [[nodiscard]] std::string message() const;
};

// Encodes bytes; `pad` adds "=" up to a multiple of four characters.
[[nodiscard]] std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::kStandard,
                                        bool pad = true);

// URL-safe alphabet without padding (keys, signatures, tokens).
[[nodiscard]] inline std::string base64url_encode(std::string_view bytes) {
  return base64_encode(bytes, Base64Alphabet::kUrlSafe, false);
}

// Length of the encoded text of `n` bytes.
[[nodiscard]] std::size_t base64_encoded_length(std::size_t n, bool pad = true);

// Decodes text of the given alphabet and padding rule.
[[nodiscard]] std::expected<std::string, Base64Error> base64_decode(
    std::string_view text, Base64Alphabet alphabet = Base64Alphabet::kStandard,
    Base64Padding padding = Base64Padding::kRequired);

// URL-safe alphabet without padding.
[[nodiscard]] inline std::expected<std::string, Base64Error> base64url_decode(std::string_view text) {
  return base64_decode(text, Base64Alphabet::kUrlSafe, Base64Padding::kForbidden);
}

}  // namespace quarn::base
