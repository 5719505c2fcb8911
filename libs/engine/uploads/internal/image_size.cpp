#include "engine/uploads/internal/image_size.h"

namespace quarn::engine::uploads::internal {

namespace {

using Result = std::expected<ImageSize, std::string>;

std::uint32_t byte_at(std::string_view b, std::size_t i) { return static_cast<unsigned char>(b[i]); }
std::uint32_t be16(std::string_view b, std::size_t i) { return byte_at(b, i) << 8 | byte_at(b, i + 1); }
std::uint32_t be32(std::string_view b, std::size_t i) { return be16(b, i) << 16 | be16(b, i + 2); }
std::uint32_t le16(std::string_view b, std::size_t i) { return byte_at(b, i) | byte_at(b, i + 1) << 8; }
std::uint32_t le24(std::string_view b, std::size_t i) { return le16(b, i) | byte_at(b, i + 2) << 16; }
std::uint32_t le32(std::string_view b, std::size_t i) { return le24(b, i) | byte_at(b, i + 3) << 24; }

Result truncated() { return std::unexpected(std::string("the header is cut short")); }

Result png_size(std::string_view b) {
  // Signature, then the IHDR chunk: length, type, width, height (big-endian).
  if (b.size() < 24) return truncated();
  if (b.substr(12, 4) != "IHDR" || be32(b, 8) < 13) return std::unexpected(std::string("the IHDR chunk is missing"));
  const ImageSize size{be32(b, 16), be32(b, 20)};
  if (size.width == 0 || size.height == 0 || size.width > 0x7FFFFFFF || size.height > 0x7FFFFFFF) {
    return std::unexpected(std::string("the header gives an invalid size"));
  }
  return size;
}

bool is_frame_marker(std::uint32_t m) {
  // SOF0..SOF15 except DHT (C4), JPG (C8) and DAC (CC).
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

Result jpeg_size(std::string_view b) {
  std::size_t pos = 2;  // past the start-of-image marker
  for (;;) {
    if (pos >= b.size()) return truncated();
    if (byte_at(b, pos) != 0xFF) return std::unexpected(std::string("a marker is missing"));
    while (pos < b.size() && byte_at(b, pos) == 0xFF) ++pos;  // fill bytes
    if (pos >= b.size()) return truncated();
    const std::uint32_t marker = byte_at(b, pos++);
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return std::unexpected(std::string("there is no frame header"));
    if (pos + 2 > b.size()) return truncated();
    const std::uint32_t length = be16(b, pos);
    if (length < 2) return std::unexpected(std::string("a segment length is invalid"));
    if (is_frame_marker(marker)) {
      // Length, precision, height, width.
      if (length < 8 || pos + 7 > b.size()) return truncated();
      const ImageSize size{be16(b, pos + 5), be16(b, pos + 3)};
      if (size.width == 0 || size.height == 0) return std::unexpected(std::string("the frame header gives a zero size"));
      return size;
    }
    pos += length;
  }
}

Result gif_size(std::string_view b) {
  if (b.size() < 10) return truncated();
  return ImageSize{le16(b, 6), le16(b, 8)};
}

Result webp_size(std::string_view b) {
  if (b.size() < 20) return truncated();
  const std::string_view chunk = b.substr(12, 4);
  if (chunk == "VP8 ") {
    // Frame tag (3 bytes), start code 9D 01 2A, then 14-bit width and height.
    if (b.size() < 30) return truncated();
    if (byte_at(b, 23) != 0x9D || byte_at(b, 24) != 0x01 || byte_at(b, 25) != 0x2A) {
      return std::unexpected(std::string("the VP8 start code is missing"));
    }
    const ImageSize size{le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF};
    if (size.width == 0 || size.height == 0) return std::unexpected(std::string("the frame gives a zero size"));
    return size;
  }
  if (chunk == "VP8L") {
    // Signature 0x2F, then width - 1 and height - 1 in 14 bits each.
    if (b.size() < 25) return truncated();
    if (byte_at(b, 20) != 0x2F) return std::unexpected(std::string("the VP8L signature is missing"));
    const std::uint32_t bits = le32(b, 21);
    return ImageSize{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
  }
  if (chunk == "VP8X") {
    // Flags (4 bytes), then canvas width - 1 and height - 1 in 24 bits each.
    if (b.size() < 30) return truncated();
    return ImageSize{le24(b, 24) + 1, le24(b, 27) + 1};
  }
  return std::unexpected(std::string("the first chunk is not VP8, VP8L or VP8X"));
}

}  // namespace

std::expected<ImageSize, std::string> image_size(std::string_view extension, std::string_view bytes) {
  if (extension == "png") return png_size(bytes);
  if (extension == "jpg") return jpeg_size(bytes);
  if (extension == "gif") return gif_size(bytes);
  if (extension == "webp") return webp_size(bytes);
  return std::unexpected(std::string("the format is not supported"));
}

}  // namespace quarn::engine::uploads::internal
