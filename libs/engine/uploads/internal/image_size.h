// Width and height of an image read from its header alone, for the formats
// the store accepts (PNG, JPEG, WebP, GIF). The bytes come from other
// processes and devices: every read is bounds-checked and nothing is decoded
// beyond the header. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quarn::engine::uploads::internal {

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// The size of an image of the given sniffed extension ("png", "jpg",
// "webp", "gif"); the reason as text when the header cannot be read.
[[nodiscard]] std::expected<ImageSize, std::string> image_size(std::string_view extension, std::string_view bytes);

}  // namespace quarn::engine::uploads::internal
