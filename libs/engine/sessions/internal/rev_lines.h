// Backwards line reading of a journal file: 64 KiB blocks from the end, larger
// (doubling) blocks while one line is longer than what was gathered.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/core/io_error.h"

namespace quarn::engine::sessions::internal {

inline constexpr std::size_t kRevBlock = 65536;

class RevLines {
 public:
  // Opens `path` read-only; nothing (no error) when the file is missing.
  [[nodiscard]] static std::expected<std::optional<RevLines>, core::IoError> open(const std::filesystem::path& path);
  // Reads an already open descriptor from its current size (takes ownership).
  explicit RevLines(int fd, std::uint64_t size) : fd_(fd), position_(size) {}
  RevLines(RevLines&& o) noexcept;
  RevLines& operator=(RevLines&& o) noexcept;
  RevLines(const RevLines&) = delete;
  ~RevLines();

  // The next line from the end (without its line feed, possibly empty); an
  // I/O error; or nothing once the file's first line was returned. A file
  // ending in a line feed yields an empty line first.
  [[nodiscard]] std::optional<std::expected<std::string, core::IoError>> next();

  [[nodiscard]] std::uint64_t size_at_open() const { return size_; }

 private:
  // Makes room for `size` more bytes in front of the pending bytes.
  void make_room(std::size_t size);

  int fd_ = -1;
  std::uint64_t position_ = 0;
  std::uint64_t size_ = position_;
  // The pending bytes (read, not yet returned) are buf_[begin_, end_): blocks
  // are read straight in front of them, so the buffer is reused for the
  // whole file and only grows for a line longer than it.
  std::string buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool finished_ = false;
};

}  // namespace quarn::engine::sessions::internal
