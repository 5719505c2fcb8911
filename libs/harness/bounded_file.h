// Whole-file reads of small files that others control (credentials, settings,
// MCP configuration), refusing anything that is not a regular file or that is
// larger than the caller's limit. Opening never blocks, not even on a named
// pipe without a writer or a terminal device.
//
//   auto bytes = bounded_file::read(path, 65536);   // std::expected<std::string, IoError>
//   // a FIFO: "not a regular file"; 65537 bytes: "file too large"
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "harness/harness_error.h"

namespace quarn::harness::bounded_file {

// An open file, closed when dropped.
class OpenFile {
 public:
  OpenFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  OpenFile(OpenFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_) {}
  OpenFile& operator=(OpenFile&& o) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  [[nodiscard]] int fd() const { return fd_; }
  // The size reported when it was opened.
  [[nodiscard]] std::uint64_t size() const { return size_; }

 private:
  int fd_;
  std::uint64_t size_;
};

// Opens a regular file of at most `limit` bytes.
[[nodiscard]] std::expected<OpenFile, IoError> open(const std::string& path, std::uint64_t limit);
// Reads a regular file of at most `limit` bytes whole (also when it grew meanwhile).
[[nodiscard]] std::expected<std::string, IoError> read(const std::string& path, std::uint64_t limit);

}  // namespace quarn::harness::bounded_file
