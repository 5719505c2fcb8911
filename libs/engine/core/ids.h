// The engine's clock reading and identifiers.
//
//   std::int64_t t = now_ms();        // wall-clock UTC milliseconds since the epoch
//   std::string id = new_id();        // "3f2b8c1e-9d4a-4f6b-a1c2-…" (36 characters)
//
// Safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/random.h"

namespace quarn::engine::core {

// The current UTC wall-clock time in milliseconds since the Unix epoch (whole
// seconds × 1000 plus the whole milliseconds of the fraction). Never fails.
[[nodiscard]] std::int64_t now_ms();

// A new random identifier: 16 bytes of the system's entropy formatted as a
// version-4 UUID, lower-case, hyphenated, 36 characters. Never returns a
// failure: a system that gives no random bytes stops the process with
// "could not retrieve random bytes for uuid: " and the system's error.
[[nodiscard]] std::string new_id();

// The same from a given source (tests fix it).
[[nodiscard]] std::string new_id(base::RandomSource& random);

}  // namespace quarn::engine::core
