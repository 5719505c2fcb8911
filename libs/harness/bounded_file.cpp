#include "harness/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace quarn::harness::bounded_file {

namespace {

IoError os_error(int err) { return IoError{std::error_code(err, std::generic_category()), {}}; }
IoError too_large() { return IoError{std::make_error_code(std::errc::file_too_large), "file too large"}; }

}  // namespace

OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    size_ = o.size_;
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<OpenFile, IoError> open(const std::string& path, std::uint64_t limit) {
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(IoError{std::make_error_code(std::errc::invalid_argument),
                                   "file name contained an unexpected NUL byte"});
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error(errno));
  auto fail = [fd](IoError e) {
    ::close(fd);
    return std::unexpected(std::move(e));
  };
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(os_error(errno));
  if (!S_ISREG(st.st_mode)) {
    return fail(IoError{std::make_error_code(std::errc::invalid_argument), "not a regular file"});
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limit) return fail(too_large());
  return OpenFile(fd, size);
}

std::expected<std::string, IoError> read(const std::string& path, std::uint64_t limit) {
  auto file = open(path, limit);
  if (!file) return std::unexpected(file.error());
  const std::uint64_t most = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  std::string data;
  data.reserve(static_cast<std::size_t>(file->size()));
  char buf[65536];
  while (data.size() < most) {
    const std::uint64_t want = std::min<std::uint64_t>(sizeof buf, most - data.size());
    const ssize_t n = ::read(file->fd(), buf, static_cast<std::size_t>(want));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (data.size() > limit) return std::unexpected(too_large());
  return data;
}

}  // namespace quarn::harness::bounded_file
