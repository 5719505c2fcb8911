#include "crdt/encoding/header.h"

#include <cstring>

#include "crdt/encoding/checksum.h"

namespace quarn::crdt::encoding {

void begin_envelope(ByteWriter& w, BlobKind kind) {
  w.raw(std::span<const std::uint8_t>(kMagic, 4));
  w.u8(kFormatVersion);
  w.u8(static_cast<std::uint8_t>(kind));
  w.u32le(0);
}

void seal_envelope(ByteWriter& w) {
  auto& buf = w.buffer();
  const auto body = std::span<const std::uint8_t>(buf).subspan(kEnvelopeSize);
  w.patch_u32le(6, crc32c(body));
}

std::expected<Envelope, std::string> open_envelope(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(std::string("empty input"));
  if (bytes.size() < kEnvelopeSize || std::memcmp(bytes.data(), kMagic, 4) != 0) {
    return std::unexpected(std::string("not an encoded document (bad magic)"));
  }
  if (bytes[4] != kFormatVersion) {
    return std::unexpected("unsupported format version " + std::to_string(bytes[4]));
  }
  const std::uint8_t kind = bytes[5];
  if (kind != static_cast<std::uint8_t>(BlobKind::kSnapshot) &&
      kind != static_cast<std::uint8_t>(BlobKind::kUpdates)) {
    return std::unexpected("unknown blob kind " + std::to_string(kind));
  }
  const std::uint32_t stored = static_cast<std::uint32_t>(bytes[6]) | static_cast<std::uint32_t>(bytes[7]) << 8 |
                               static_cast<std::uint32_t>(bytes[8]) << 16 |
                               static_cast<std::uint32_t>(bytes[9]) << 24;
  const auto body = bytes.subspan(kEnvelopeSize);
  if (crc32c(body) != stored) return std::unexpected(std::string("checksum mismatch (corrupted data)"));
  return Envelope{static_cast<BlobKind>(kind), body};
}

}  // namespace quarn::crdt::encoding
