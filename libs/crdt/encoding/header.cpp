#include "crdt/encoding/header.h"

#include <cstring>

#include "crdt/encoding/checksum.h"

namespace quarn::crdt::encoding {

void begin_envelope(ByteWriter& w, BlobKind kind, std::uint8_t version) {
  w.raw(std::span<const std::uint8_t>(kMagic, 4));
  w.u8(version);
  w.u8(static_cast<std::uint8_t>(kind));
  w.u32le(0);
}

void seal_envelope(ByteWriter& w, std::optional<std::size_t> checked_end) {
  auto& buf = w.buffer();
  const std::size_t end = checked_end.value_or(buf.size());
  const auto body = std::span<const std::uint8_t>(buf).subspan(kEnvelopeSize, end - kEnvelopeSize);
  w.patch_u32le(6, crc32c(body));
}

std::expected<Envelope, std::string> open_envelope(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(std::string("empty input"));
  if (bytes.size() < kEnvelopeSize || std::memcmp(bytes.data(), kMagic, 4) != 0) {
    return std::unexpected(std::string("not an encoded document (bad magic)"));
  }
  const std::uint8_t version = bytes[4];
  if (version != kFormatVersion && version != kStateFormatVersion) {
    return std::unexpected("unsupported format version " + std::to_string(version));
  }
  const std::uint8_t kind = bytes[5];
  if (kind != static_cast<std::uint8_t>(BlobKind::kSnapshot) &&
      (kind != static_cast<std::uint8_t>(BlobKind::kUpdates) || version != kFormatVersion)) {
    return std::unexpected("unknown blob kind " + std::to_string(kind));
  }
  const std::uint32_t stored = static_cast<std::uint32_t>(bytes[6]) | static_cast<std::uint32_t>(bytes[7]) << 8 |
                               static_cast<std::uint32_t>(bytes[8]) << 16 |
                               static_cast<std::uint32_t>(bytes[9]) << 24;
  const auto body = bytes.subspan(kEnvelopeSize);
  auto checked = body;
  if (version == kStateFormatVersion) {
    // The checksum covers the leading state section, its length included.
    ByteReader r(body, kEnvelopeSize);
    (void)r.bytes();
    if (!r.ok()) return std::unexpected(std::string("truncated state section"));
    checked = body.first(r.offset() - kEnvelopeSize);
    // The history blobs are checked when read; their framing must fill the body.
    const std::size_t blobs = r.count(1);
    for (std::size_t i = 0; i < blobs && r.ok(); ++i) (void)r.bytes();
    if (!r.ok() || !r.at_end()) return std::unexpected(std::string("damaged history framing"));
  }
  if (crc32c(checked) != stored) return std::unexpected(std::string("checksum mismatch (corrupted data)"));
  return Envelope{static_cast<BlobKind>(kind), version, body};
}

}  // namespace quarn::crdt::encoding
