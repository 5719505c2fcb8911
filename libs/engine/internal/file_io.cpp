#include "engine/internal/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace quarn::engine::internal {

std::expected<std::string, core::IoError> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(core::IoError::from_errno(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(core::IoError::from_errno(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<void, core::IoError> write_all(int fd, std::string_view bytes, std::size_t& written) {
  written = 0;
  while (written < bytes.size()) {
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - written, INT_MAX);
    const ssize_t n = ::write(fd, bytes.data() + written, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(core::IoError{std::make_error_code(std::errc::io_error), "failed to write whole buffer"});
    written += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, core::IoError> write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(core::IoError::from_errno(errno));
  std::size_t written = 0;
  auto r = write_all(fd, bytes, written);
  ::close(fd);
  return r;
}

}  // namespace quarn::engine::internal
