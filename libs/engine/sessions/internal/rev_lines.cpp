#include "engine/sessions/internal/rev_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace quarn::engine::sessions::internal {
namespace {

// One spare read buffer per thread: readers run again and again on the same
// blocking threads, and fresh memory costs a page fault per page.
constexpr std::size_t kMaxSpare = 1 << 20;
thread_local std::string spare_buffer;

// A buffer of `size` bytes whose content is left as it is.
std::string take_buffer(std::size_t size) {
  std::string out;
  if (spare_buffer.capacity() >= size) out = std::move(spare_buffer);
  out.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
  return out;
}

}  // namespace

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
      buf_(std::move(o.buf_)),
      begin_(o.begin_),
      end_(o.end_),
      finished_(o.finished_) {}

RevLines& RevLines::operator=(RevLines&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    position_ = o.position_;
    size_ = o.size_;
    buf_ = std::move(o.buf_);
    begin_ = o.begin_;
    end_ = o.end_;
    finished_ = o.finished_;
  }
  return *this;
}

RevLines::~RevLines() {
  if (fd_ >= 0) ::close(fd_);
  if (buf_.capacity() <= kMaxSpare && buf_.capacity() > spare_buffer.capacity()) spare_buffer = std::move(buf_);
}

void RevLines::make_room(std::size_t size) {
  if (begin_ >= size) return;
  const std::size_t len = end_ - begin_;
  if (buf_.size() >= len + size) {
    // Enough room once the pending bytes move to the end of the buffer.
    std::memmove(buf_.data() + buf_.size() - len, buf_.data() + begin_, len);
  } else {
    std::string bigger = take_buffer(std::max({buf_.size() * 2, len + size, spare_buffer.capacity()}));
    std::memcpy(bigger.data() + bigger.size() - len, buf_.data() + begin_, len);
    buf_ = std::move(bigger);
  }
  end_ = buf_.size();
  begin_ = end_ - len;
}

std::optional<std::expected<std::string, core::IoError>> RevLines::next() {
  for (;;) {
    const std::size_t len = end_ - begin_;
    if (len > 0) {
      if (const void* nl = ::memrchr(buf_.data() + begin_, '\n', len)) {
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data());
        std::string line(buf_.data() + at + 1, end_ - at - 1);
        end_ = at;
        return line;
      }
    }
    if (position_ == 0) {
      if (finished_) return std::nullopt;
      finished_ = true;
      std::string first(buf_.data() + begin_, len);
      begin_ = end_;
      return first;
    }
    // 64 KiB blocks, or as much as is pending while one line is longer.
    std::uint64_t size = len <= kRevBlock ? kRevBlock : len;
    size = std::min(size, position_);
    make_room(static_cast<std::size_t>(size));
    char* into = buf_.data() + begin_ - size;
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::pread(fd_, into + got, size - got, static_cast<off_t>(position_ - size + got));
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
    begin_ -= static_cast<std::size_t>(size);
  }
}

}  // namespace quarn::engine::sessions::internal
