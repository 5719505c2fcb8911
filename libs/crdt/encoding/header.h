// Envelope of every encoded blob: magic, format version, blob kind, a CRC-32C
// of the checked body, then the body.
//
//   offset 0  4 bytes  magic "QCRD"
//   offset 4  1 byte   format version
//   offset 5  1 byte   kind (BlobKind)
//   offset 6  4 bytes  CRC-32C of the checked body, little-endian
//   offset 10 ...      body
//
// Format versions:
//   1 (kFormatVersion)  a list of changes (snapshot or updates); the checksum
//                       covers the whole body.
//   2 (kStateFormatVersion)  a state snapshot (kind kSnapshot only): the
//                       document's current state, then its history as
//                       complete version-1 blobs read only when needed. The
//                       checksum covers the state section (a length-prefixed
//                       section at the start of the body); each history blob
//                       carries its own envelope and checksum.
// Readers take both versions.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "crdt/encoding/byte_io.h"

namespace quarn::crdt::encoding {

inline constexpr std::uint8_t kMagic[4] = {'Q', 'C', 'R', 'D'};
inline constexpr std::uint8_t kFormatVersion = 1;
inline constexpr std::uint8_t kStateFormatVersion = 2;
inline constexpr std::size_t kEnvelopeSize = 10;

enum class BlobKind : std::uint8_t { kSnapshot = 1, kUpdates = 2 };

// Writes the envelope with a placeholder checksum; `seal_envelope` fills it in
// once the body is complete.
void begin_envelope(ByteWriter& w, BlobKind kind, std::uint8_t version = kFormatVersion);
// Checksums the body from offset kEnvelopeSize to `checked_end` (the whole
// body when absent).
void seal_envelope(ByteWriter& w, std::optional<std::size_t> checked_end = std::nullopt);

struct Envelope {
  BlobKind kind;
  std::uint8_t version = kFormatVersion;
  std::span<const std::uint8_t> body;
};

// Checks magic, version, kind and checksum; the error is a sentence.
std::expected<Envelope, std::string> open_envelope(std::span<const std::uint8_t> bytes);

}  // namespace quarn::crdt::encoding
