// Shown and generated images and published visuals in the uploads folder.
#include "engine/uploads/images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json/parse.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "base/utf8.h"
#include "engine/internal/file_io.h"
#include "engine/uploads/internal/fs_util.h"
#include "engine/uploads/internal/image_size.h"
#include "engine/uploads/internal/inner.h"
#include "engine/uploads/uploads.h"

namespace quarn::engine::uploads {
namespace fs = std::filesystem;
using core::EngineError;
using internal::path_text;

namespace {

constexpr std::size_t kSniffBytes = 12;
constexpr std::size_t kCopyBuffer = 1 << 16;
constexpr std::string_view kSourceChanged = "Generated image source is invalid or changed";

std::unexpected<EngineError> source_changed() { return std::unexpected(EngineError::other(std::string(kSourceChanged))); }

std::string visual_script_name(std::string_view id) { return fmt::format("{}-visual.luau", safe_file_name(id)); }
std::string asset_list_name(std::string_view id) { return fmt::format("{}-assets.json", safe_file_name(id)); }
std::string asset_name(std::string_view id, std::string_view name) {
  return fmt::format("{}-asset-{}", safe_file_name(id), safe_file_name(name));
}

// Opens `relative` below the folder `dir` one component at a time without
// following a link: folders on the way, the last one as a file for reading
// that does not block on special files.
std::expected<internal::UniqueFd, EngineError> open_below(const fs::path& dir, const fs::path& relative) {
  internal::UniqueFd current(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!current.valid()) return std::unexpected(internal::io_error(errno));
  const auto parts = internal::path_components(relative.native());
  if (parts.empty()) return std::unexpected(EngineError(core::IoError::other("Invalid generated image path")));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string component(parts[i]);
    if (component == "/" || component == "." || component == "..") {
      return std::unexpected(EngineError(core::IoError::other("Invalid generated image path")));
    }
    const bool last = i + 1 == parts.size();
    const int flags = last ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC
                           : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    internal::UniqueFd next(::openat(current.get(), component.c_str(), flags));
    if (!next.valid()) return std::unexpected(internal::io_error(errno));
    current = std::move(next);
  }
  return current;
}

// Reads at most `limit` bytes from `fd` into the temporary file, retrying
// interrupted reads; answers how many were copied.
std::expected<std::uint64_t, EngineError> copy_into(int fd, internal::TempFile& out, std::uint64_t limit) {
  std::string buffer(kCopyBuffer, '\0');
  std::uint64_t copied = 0;
  while (copied < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - copied));
    const ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(internal::io_error(errno));
    }
    if (n == 0) break;
    if (auto w = out.write(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !w) {
      return std::unexpected(EngineError(std::move(w.error())));
    }
    copied += static_cast<std::uint64_t>(n);
  }
  return copied;
}

}  // namespace

std::optional<ImageType> sniff_image(std::string_view head) {
  if (head.size() >= 8 && head.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) {
    return ImageType{"png", "image/png"};
  }
  if (head.size() >= 3 && head.substr(0, 3) == "\xFF\xD8\xFF") return ImageType{"jpg", "image/jpeg"};
  if (head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WEBP") {
    return ImageType{"webp", "image/webp"};
  }
  if (head.size() >= 6 && head.substr(0, 4) == "GIF8" && (head.substr(4, 2) == "7a" || head.substr(4, 2) == "9a")) {
    return ImageType{"gif", "image/gif"};
  }
  return std::nullopt;
}

std::optional<std::string_view> mime_for_path(std::string_view path) {
  const auto name = internal::final_component(path);
  if (!name) return std::nullopt;
  const std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view extension = name->substr(dot + 1);
  if (!base::is_valid_utf8(extension)) return std::nullopt;
  const std::string lower = base::to_ascii_lower(extension);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"png", "image/png"},   {"jpg", "image/jpeg"},     {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
      {"webp", "image/webp"}, {"svg", "image/svg+xml"}, {"bmp", "image/bmp"},   {"tif", "image/tiff"},
      {"tiff", "image/tiff"}, {"avif", "image/avif"},   {"heic", "image/heic"},
  };
  for (const auto& [ext, mime] : kTypes) {
    if (lower == ext) return mime;
  }
  return std::nullopt;
}

std::expected<StoredImage, EngineError> Uploads::store_shown_image(std::string_view id, std::string_view name,
                                                                   std::string_view bytes) const {
  const auto type = sniff_image(bytes.substr(0, kSniffBytes));
  if (!type) return std::unexpected(EngineError::other("not a PNG, JPEG, WebP, or GIF image"));
  if (bytes.size() > kMaxShownImageBytes) {
    return std::unexpected(EngineError::other(fmt::format("an image is at most {} MB", kMaxShownImageBytes >> 20)));
  }
  const auto size = internal::image_size(type->extension, bytes);
  if (!size) {
    return std::unexpected(EngineError::other(fmt::format("unreadable {} image: {}", type->extension, size.error())));
  }
  if (std::max(size->width, size->height) > kMaxImageSide) {
    return std::unexpected(EngineError::other(fmt::format(
        "a {}x{} image; images show at most {} pixels on a side, so downscale it first", size->width, size->height,
        kMaxImageSide)));
  }
  QUARN_TRY(internal::create_folder(inner_->root));
  const fs::path target = inner_->root / fmt::format("{}-image.{}", safe_file_name(id), type->extension);
  QUARN_TRY(internal::write_atomically(target, bytes, /*flush=*/true, /*persist_message=*/false));
  return StoredImage{path_text(target), safe_file_name(name), std::string(type->mime), bytes.size()};
}

std::expected<StoredImage, EngineError> Uploads::import_generated_image(std::string_view path, std::string_view folder,
                                                                        std::string_view key) const {
  if (!path.starts_with('/')) return source_changed();
  const fs::path source(path);
  auto real_folder = internal::canonical(fs::path(folder));
  if (!real_folder) return std::unexpected(EngineError(std::move(real_folder.error())));
  auto real_source = internal::canonical(source);
  if (!real_source) return std::unexpected(EngineError(std::move(real_source.error())));
  if (!internal::strictly_inside(*real_source, *real_folder)) return source_changed();
  const fs::path relative = real_source->lexically_relative(*real_folder);

  QUARN_ASSIGN_OR_RETURN(const internal::UniqueFd file, open_below(*real_folder, relative));
  struct stat before {};
  if (::fstat(file.get(), &before) != 0) return std::unexpected(internal::io_error(errno));
  if (!S_ISREG(before.st_mode) || static_cast<std::uint64_t>(before.st_size) > kMaxGeneratedImageBytes) {
    return source_changed();
  }
  char head_buffer[kSniffBytes];
  ssize_t head_read = 0;
  do {
    head_read = ::read(file.get(), head_buffer, sizeof head_buffer);
  } while (head_read < 0 && errno == EINTR);
  if (head_read < 0) return std::unexpected(internal::io_error(errno));
  const std::string_view head(head_buffer, static_cast<std::size_t>(head_read));
  const auto type = sniff_image(head);
  if (!type) return source_changed();

  QUARN_TRY(internal::create_folder(inner_->root));
  auto real_root = internal::canonical(inner_->root);
  if (!real_root) return std::unexpected(EngineError(std::move(real_root.error())));
  const fs::path target = *real_root / fmt::format("{}-generated.{}", base::sha256_hex(key), type->extension);

  auto temp = internal::TempFile::create_in(*real_root);
  if (!temp) return std::unexpected(EngineError(std::move(temp.error())));
  if (auto w = temp->write(head); !w) return std::unexpected(EngineError(std::move(w.error())));
  QUARN_ASSIGN_OR_RETURN(const std::uint64_t rest,
                         copy_into(file.get(), *temp, kMaxGeneratedImageBytes + 1 - head.size()));
  const std::uint64_t size = static_cast<std::uint64_t>(before.st_size);
  if (head.size() + rest != size) return source_changed();
  if (inner_->options.after_generated_copy) inner_->options.after_generated_copy(source);

  // The same file, unchanged, still at the same place.
  struct stat after {};
  if (::fstat(file.get(), &after) != 0 || !internal::same_file_state(before, after)) return source_changed();
  auto again = internal::canonical(source);
  if (!again || *again != *real_source) return source_changed();
  struct stat through_path {};
  if (::stat(source.c_str(), &through_path) != 0 || !internal::same_file_state(before, through_path)) {
    return source_changed();
  }

  QUARN_TRY(internal::sync_and_persist(*temp, target));
  return StoredImage{path_text(target), fmt::format("generated.{}", type->extension), std::string(type->mime), size};
}

std::expected<std::string, EngineError> Uploads::store_visual(std::string_view id, std::string_view script) const {
  QUARN_TRY(internal::create_folder(inner_->root));
  const fs::path target = inner_->root / visual_script_name(id);
  QUARN_TRY(internal::write_atomically(target, script, /*flush=*/false, /*persist_message=*/true));
  return path_text(target);
}

std::expected<void, EngineError> Uploads::store_visual_assets(
    std::string_view id, std::span<const std::pair<std::string, std::string>> assets) const {
  if (assets.empty()) return {};
  QUARN_TRY(internal::create_folder(inner_->root));
  std::vector<fs::path> written;
  json::Array names;
  auto undo = [&](EngineError error) -> std::expected<void, EngineError> {
    for (const fs::path& file : written) ::unlink(file.c_str());
    return std::unexpected(std::move(error));
  };
  for (const auto& [name, bytes] : assets) {
    const fs::path target = inner_->root / asset_name(id, name);
    auto done = internal::write_atomically(target, bytes, /*flush=*/false, /*persist_message=*/true);
    if (!done) return undo(std::move(done.error()));
    written.push_back(target);
    names.emplace_back(safe_file_name(name));
  }
  auto listed = internal::write_atomically(inner_->root / asset_list_name(id), json::write(json::Value(std::move(names))),
                                           /*flush=*/false, /*persist_message=*/true);
  if (!listed) return undo(std::move(listed.error()));
  return {};
}

void Uploads::remove_visual(std::string_view id) const {
  ::unlink((inner_->root / visual_script_name(id)).c_str());
  const fs::path list = inner_->root / asset_list_name(id);
  if (auto text = engine::internal::read_whole_file(list)) {
    if (auto value = json::parse_value(*text); value && value->is_array()) {
      const json::Array& items = value->as_array();
      const bool all_texts = std::all_of(items.begin(), items.end(), [](const json::Value& v) { return v.is_string(); });
      if (all_texts) {
        for (const json::Value& item : items) {
          const std::string_view name(item.as_string().data(), item.as_string().size());
          ::unlink((inner_->root / asset_name(id, name)).c_str());
        }
      }
    }
  }
  ::unlink(list.c_str());
}

}  // namespace quarn::engine::uploads
