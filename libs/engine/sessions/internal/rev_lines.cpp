#include "engine/sessions/internal/rev_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace quarn::engine::sessions::internal {

std::expected<std::optional<RevLines>, core::IoError> RevLines::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<RevLines>();
    return std::unexpected(core::IoError::from_errno(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(core::IoError::from_errno(err));
  }
  return std::optional<RevLines>(RevLines(fd, static_cast<std::uint64_t>(st.st_size)));
}

RevLines::RevLines(RevLines&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      position_(o.position_),
      size_(o.size_),
      pending_(std::move(o.pending_)),
      finished_(o.finished_) {}

RevLines& RevLines::operator=(RevLines&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    position_ = o.position_;
    size_ = o.size_;
    pending_ = std::move(o.pending_);
    finished_ = o.finished_;
  }
  return *this;
}

RevLines::~RevLines() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::expected<std::string, core::IoError>> RevLines::next() {
  for (;;) {
    const auto nl = pending_.rfind('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(nl + 1);
      pending_.resize(nl);
      return line;
    }
    if (position_ == 0) {
      if (finished_) return std::nullopt;
      finished_ = true;
      return std::move(pending_);
    }
    std::uint64_t size = pending_.size() <= kRevBlock ? kRevBlock : pending_.size();
    size = std::min(size, position_);
    std::string block(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::pread(fd_, block.data() + got, size - got, static_cast<off_t>(position_ - size + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(core::IoError::from_errno(errno));
      }
      if (n == 0) {
        return std::unexpected(
            core::IoError{std::make_error_code(std::errc::io_error), "failed to fill whole buffer"});
      }
      got += static_cast<std::size_t>(n);
    }
    position_ -= size;
    block += pending_;
    pending_ = std::move(block);
  }
}

}  // namespace quarn::engine::sessions::internal
