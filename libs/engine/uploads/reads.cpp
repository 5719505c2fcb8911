// Windowed reads of attachments and chat images.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "base/base64.h"
#include "engine/uploads/attachment_chunk.h"
#include "engine/uploads/internal/fs_util.h"
#include "engine/uploads/internal/inner.h"
#include "engine/uploads/uploads.h"

namespace quarn::engine::uploads {
namespace fs = std::filesystem;
using core::EngineError;

namespace {

using Components = std::vector<std::string_view>;

constexpr std::string_view kOutsideCache = "Attachment is outside the upload cache";
constexpr std::string_view kOutsideChat = "Image is outside the chat's folder, or behind a link";

std::unexpected<EngineError> refuse(std::string_view text) { return std::unexpected(EngineError::other(std::string(text))); }

// Whether `path` lies inside `folder`: the folder's components are a proper prefix.
bool inside(const Components& path, const Components& folder) {
  return folder.size() < path.size() && std::equal(folder.begin(), folder.end(), path.begin());
}

// Whether `path`'s normalised components lie inside `root`, as given or as
// its canonical form.
bool lexically_inside(const Components& path, const fs::path& root) {
  const auto own = normalized_components(root.native());
  if (own && inside(path, *own)) return true;
  const auto real = internal::canonical(root);
  if (!real) return false;
  const auto resolved = normalized_components(real->native());
  return resolved && inside(path, *resolved);
}

// Reads the window [offset, offset + kReadWindow) of an open file of `size`
// bytes. With `exact`, a file that became shorter is an I/O error; otherwise
// the window ends where the file does.
std::expected<AttachmentChunk, EngineError> read_window(int fd, std::uint64_t size, std::uint64_t offset, bool exact,
                                                        std::string name, std::string_view mime) {
  const std::uint64_t start = std::min(offset, size);
  const std::uint64_t end = std::min(start + kReadWindow, size);
  std::string bytes(static_cast<std::size_t>(end - start), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(internal::io_error(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < bytes.size()) {
    if (exact) return std::unexpected(EngineError(core::IoError::other("failed to fill whole buffer")));
    bytes.resize(got);
  }
  return AttachmentChunk{std::move(name), std::string(mime), base::base64_encode(bytes), end,
                         size <= start + kReadWindow};
}

std::string final_name(const fs::path& path, std::string_view fallback) {
  const std::string text = internal::path_text(path);
  const auto name = internal::final_component(text);
  return name ? std::string(*name) : std::string(fallback);
}

// Walks `rest` down from the open folder `dir`, never through a link; the
// folder fd of the last step's parent and the last component.
struct Walked {
  internal::UniqueFd parent;
  std::string last;
};

// A folder opened for walking only; a link (which O_PATH | O_NOFOLLOW would
// open as itself) is refused.
internal::UniqueFd open_folder_step(int at, const char* name) {
  internal::UniqueFd fd(::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return internal::UniqueFd();
  return fd;
}

std::optional<Walked> walk_without_links(const fs::path& dir, std::span<const std::string_view> rest) {
  internal::UniqueFd current = open_folder_step(AT_FDCWD, dir.c_str());
  if (!current.valid() || rest.empty()) return std::nullopt;
  for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
    internal::UniqueFd next = open_folder_step(current.get(), std::string(rest[i]).c_str());
    if (!next.valid()) return std::nullopt;
    current = std::move(next);
  }
  std::string last(rest.back());
  struct stat st {};
  if (::fstatat(current.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
  return Walked{std::move(current), std::move(last)};
}

}  // namespace

std::optional<Components> normalized_components(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  Components out{path.substr(0, 1)};
  std::size_t pos = 1;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view component = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (out.size() > 1) out.pop_back();
      continue;
    }
    out.push_back(component);
  }
  return out;
}

std::expected<AttachmentChunk, EngineError> Uploads::read_chunk(std::string_view reference, std::uint64_t offset,
                                                                std::span<const fs::path> extra_roots) const {
  std::string path;
  if (reference.starts_with(kPendingPrefix)) {
    auto resolved = resolve_pending(reference);
    if (!resolved) return refuse(kOutsideCache);
    path = std::move(*resolved);
  } else {
    path = local_copy(reference).value_or(std::string(reference));
  }

  std::vector<fs::path> roots{inner_->root};
  for (fs::path& root : read_only_roots()) roots.push_back(std::move(root));
  roots.insert(roots.end(), extra_roots.begin(), extra_roots.end());

  // Lexically inside a root: ".." cannot climb out.
  const auto components = normalized_components(path);
  if (!components) return refuse(kOutsideCache);
  if (std::none_of(roots.begin(), roots.end(), [&](const fs::path& root) { return lexically_inside(*components, root); })) {
    return refuse(kOutsideCache);
  }
  // And still inside once every link is resolved.
  const auto real = internal::canonical(fs::path(path));
  if (!real) return refuse(kOutsideCache);
  const bool contained = std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) {
    const auto real_root = internal::canonical(root);
    return real_root && internal::strictly_inside(*real, *real_root);
  });
  if (!contained) return refuse(kOutsideCache);

  struct stat st {};
  if (::stat(real->c_str(), &st) != 0) return std::unexpected(internal::io_error(errno));
  if (!S_ISREG(st.st_mode)) return refuse("Attachment is not a file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxUploadBytes) return refuse("Attachment is too large");

  std::string_view mime;
  if (const auto by_name = mime_for_path(real->native())) {
    mime = *by_name;
  } else {
    // Any kind of file from the uploads folder itself; only images elsewhere.
    const auto real_own = internal::canonical(inner_->root);
    if (!real_own || !internal::strictly_inside(*real, *real_own)) return refuse("Attachment is not a supported image");
    mime = "application/octet-stream";
  }

  // The checked file, not one swapped in since: no link at the end, same inode.
  internal::UniqueFd fd(::open(real->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(internal::io_error(errno));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return std::unexpected(internal::io_error(errno));
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) return refuse(kOutsideCache);
  return read_window(fd.get(), static_cast<std::uint64_t>(st.st_size), offset, /*exact=*/false,
                     final_name(*real, "attachment"), mime);
}

std::expected<AttachmentChunk, EngineError> read_chat_image_chunk(std::string_view path, std::uint64_t offset,
                                                                   std::string_view folder) {
  const auto components = normalized_components(path);
  if (!components) return refuse(kOutsideChat);
  const auto real_folder = internal::canonical(fs::path(folder));
  if (!real_folder) return refuse(kOutsideChat);

  // How many leading components the folder covers: as given, or canonical.
  std::size_t covered = 0;
  if (const auto given = normalized_components(folder); given && inside(*components, *given)) {
    covered = given->size();
  } else if (const auto resolved = normalized_components(real_folder->native());
             resolved && inside(*components, *resolved)) {
    covered = resolved->size();
  } else {
    return refuse(kOutsideChat);
  }

  // Down from the canonical folder one component at a time, never through a link.
  const std::span<const std::string_view> rest(components->begin() + static_cast<std::ptrdiff_t>(covered),
                                               components->end());
  auto walked = walk_without_links(*real_folder, rest);
  if (!walked) return refuse(kOutsideChat);
  fs::path walked_path = *real_folder;
  for (std::string_view component : rest) walked_path /= component;
  const auto real = internal::canonical(walked_path);
  if (!real || !internal::strictly_inside(*real, *real_folder)) return refuse(kOutsideChat);

  internal::UniqueFd fd(::openat(walked->parent.get(), walked->last.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(internal::io_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(internal::io_error(errno));
  if (!S_ISREG(st.st_mode)) return refuse("Image is not a file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxChatImageBytes) return refuse("Image is too large");

  const auto mime = mime_for_path(walked_path.native());
  if (!mime || (*mime != "image/png" && *mime != "image/jpeg" && *mime != "image/webp" && *mime != "image/gif")) {
    return refuse("Not a PNG, JPEG, WebP, or GIF image");
  }
  char head[12];
  ssize_t n = 0;
  do {
    n = ::pread(fd.get(), head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(internal::io_error(errno));
  const auto sniffed = sniff_image(std::string_view(head, static_cast<std::size_t>(n)));
  if (!sniffed || sniffed->mime != *mime) return refuse("Image content doesn't match its name");

  return read_window(fd.get(), static_cast<std::uint64_t>(st.st_size), offset, /*exact=*/true,
                     final_name(*real, "image"), *mime);
}

}  // namespace quarn::engine::uploads
