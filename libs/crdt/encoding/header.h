// Envelope of every encoded blob: magic, format version, blob kind, a CRC-32C
// of the body, then the body.
//
//   offset 0  4 bytes  magic "QCRD"
//   offset 4  1 byte   format version (kFormatVersion)
//   offset 5  1 byte   kind (BlobKind)
//   offset 6  4 bytes  CRC-32C of the body, little-endian
//   offset 10 ...      body
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "crdt/encoding/byte_io.h"

namespace quarn::crdt::encoding {

inline constexpr std::uint8_t kMagic[4] = {'Q', 'C', 'R', 'D'};
inline constexpr std::uint8_t kFormatVersion = 1;
inline constexpr std::size_t kEnvelopeSize = 10;

enum class BlobKind : std::uint8_t { kSnapshot = 1, kUpdates = 2 };

// Writes the envelope with a placeholder checksum; `seal_envelope` fills it in
// once the body is complete.
void begin_envelope(ByteWriter& w, BlobKind kind);
void seal_envelope(ByteWriter& w);

struct Envelope {
  BlobKind kind;
  std::span<const std::uint8_t> body;
};

// Checks magic, version, kind and checksum; the error is a sentence.
std::expected<Envelope, std::string> open_envelope(std::span<const std::uint8_t> bytes);

}  // namespace quarn::crdt::encoding
