// UUIDs: new random version-4 identifiers and their 36-character text.
//
//   std::string id = Uuid::new_v4().to_string();  // "3f2b...-4...-a...-..."
//
// Uuid is a plain value, safe to share between threads.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/random.h"

namespace quarn::base {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // A random version-4 UUID (RFC 9562: version nibble 4, variant bits 10)
  // drawn from `random`, by default the system's secure source.
  [[nodiscard]] static Uuid new_v4(RandomSource& random = secure_random_source());

  // Reads the hyphenated form (8-4-4-4-12 hexadecimal digits, either case).
  [[nodiscard]] static std::optional<Uuid> parse(std::string_view text);

  // The lower-case hyphenated form, 36 characters.
  [[nodiscard]] std::string to_string() const;

  // The version nibble (4 for random UUIDs).
  [[nodiscard]] int version() const { return bytes[6] >> 4; }

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// Shorthand for Uuid::new_v4(random).to_string().
[[nodiscard]] std::string new_uuid_v4_text(RandomSource& random = secure_random_source());

}  // namespace quarn::base
