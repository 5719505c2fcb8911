// File-system helpers of the uploads store: temporary files renamed into
// place, file-state comparison, canonical paths and the path-text rules the
// store shares between its operations. Not for use outside engine/uploads.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/core/engine_error.h"
#include "engine/core/io_error.h"

namespace quarn::engine::uploads::internal {

// A new file ".tmp" + six random letters or digits in a folder, opened
// exclusively for writing. Removed on destruction unless `persist` renamed it.
// One owner at a time.
class TempFile {
 public:
  [[nodiscard]] static std::expected<TempFile, core::IoError> create_in(const std::filesystem::path& folder);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  ~TempFile();

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  [[nodiscard]] std::expected<void, core::IoError> write(std::string_view bytes);
  // Flushes the file's data to the disk.
  [[nodiscard]] std::expected<void, core::IoError> sync();
  // Closes the file, then renames it over `target`. A failed close is an
  // `Io` error, a failed rename its own kind so callers can tell them apart.
  struct RenameFailed {
    core::IoError error;
  };
  [[nodiscard]] std::expected<void, std::variant<core::IoError, RenameFailed>> persist(
      const std::filesystem::path& target);

 private:
  TempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
  bool persisted_ = false;
};

// An owned file descriptor, closed on destruction. One owner at a time.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  ~UniqueFd();
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Flushes a temporary file to the disk and renames it over `target`; every
// failure is the I/O error.
[[nodiscard]] std::expected<void, core::EngineError> sync_and_persist(TempFile& temp,
                                                                      const std::filesystem::path& target);

// Writes `bytes` to a temporary file beside `target` and renames it over the
// target; `flush` syncs the data first. A failed rename gives
// "failed to persist temporary file: {system text}" when `persist_message`,
// else the I/O error.
[[nodiscard]] std::expected<void, core::EngineError> write_atomically(const std::filesystem::path& target,
                                                                      std::string_view bytes, bool flush,
                                                                      bool persist_message);

// Whether two status records describe the same unchanged regular file:
// device, inode, change time, size and modification time all equal.
[[nodiscard]] bool same_file_state(const struct stat& a, const struct stat& b);

// The path with every link resolved (realpath).
[[nodiscard]] std::expected<std::filesystem::path, core::IoError> canonical(const std::filesystem::path& path);

// Whether `path` names a regular file (links followed).
[[nodiscard]] bool is_regular_file(const std::filesystem::path& path);

// Creates a folder and its parents; the I/O error when that fails.
[[nodiscard]] std::expected<void, core::EngineError> create_folder(const std::filesystem::path& path);

// Removes a folder with everything below it, ignoring failures.
void remove_tree(const std::filesystem::path& path);

// The path as text: its bytes with invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// The final component of `text` read as a path: the part after the last "/",
// ignoring trailing slashes and "." components. None when there is no such
// component or it is "..".
[[nodiscard]] std::optional<std::string_view> final_component(std::string_view text);

// The components of a path given as text, compared the way paths are:
// a leading "/" gives the root "/" first, repeated and trailing slashes and
// "." components (but a leading one) are dropped; ".." is kept as it is.
[[nodiscard]] std::vector<std::string_view> path_components(std::string_view text);

// Whether `path`, canonical, lies strictly inside the canonical `folder`
// (whole components, and not the folder itself).
[[nodiscard]] bool strictly_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// The I/O error of an errno value.
[[nodiscard]] core::EngineError io_error(int errno_value);

}  // namespace quarn::engine::uploads::internal
