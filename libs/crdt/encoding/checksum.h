// CRC-32C (Castagnoli) over byte ranges; guards the binary formats against
// corruption in storage and transit. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <span>

namespace quarn::crdt::encoding {

// CRC-32C of `data`, continuing from `crc` (0 to start).
std::uint32_t crc32c(std::span<const std::uint8_t> data, std::uint32_t crc = 0);

}  // namespace quarn::crdt::encoding
