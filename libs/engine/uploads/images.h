// Image recognition of the uploads store and the record of a stored image.
//
// `sniff_image` knows an image by its first bytes (PNG, JPEG, WebP, GIF);
// `mime_for_path` gives the media type a file name's extension claims. The
// store's image operations (Uploads::store_shown_image,
// Uploads::import_generated_image) answer a `StoredImage`.
//
//   sniff_image("GIF89a")         // {"gif", "image/gif"}
//   mime_for_path("photo.JPEG")   // "image/jpeg"
//
// Pure functions and plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::engine::uploads {

// A shown image is at most 10 MiB and 4096 pixels on its larger side.
inline constexpr std::uint64_t kMaxShownImageBytes = 10'485'760;
inline constexpr std::uint32_t kMaxImageSide = 4096;
// A generated image copied in from an agent's folder is at most 24 MiB.
inline constexpr std::uint64_t kMaxGeneratedImageBytes = 25'165'824;

// An image format recognised by content.
struct ImageType {
  std::string_view extension;  // "png", "jpg", "webp", "gif"
  std::string_view mime;       // "image/png", ...
  friend bool operator==(const ImageType&, const ImageType&) = default;
};

// The format of an image by its first bytes (12 are enough); none when the
// bytes are not PNG, JPEG, WebP or GIF.
[[nodiscard]] std::optional<ImageType> sniff_image(std::string_view head);

// The image media type of a path's extension (ASCII case ignored): png, jpg,
// jpeg, gif, webp, svg, bmp, tif, tiff, avif, heic; none for anything else.
[[nodiscard]] std::optional<std::string_view> mime_for_path(std::string_view path);

// A stored shown or generated image.
struct StoredImage {
  std::string path;  // the stored file (invalid UTF-8 replaced by U+FFFD)
  std::string name;  // shown: the safe form of the caller's name; generated: "generated.{ext}"
  std::string mime;  // from the content
  std::uint64_t size = 0;
  friend bool operator==(const StoredImage&, const StoredImage&) = default;
};

}  // namespace quarn::engine::uploads
