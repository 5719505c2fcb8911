#include "engine/core/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "engine/core/data_dir.h"
#include "engine/internal/file_io.h"

namespace quarn::engine::core {
namespace {

// 0: locked; EWOULDBLOCK: held elsewhere; another errno: failed.
int try_lock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

std::string holder_text(int fd) {
  std::string text;
  char buf[256];
  if (::lseek(fd, 0, SEEK_SET) == 0) {
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  const std::string trimmed(base::trim(text));
  return trimmed.empty() ? "unknown" : trimmed;
}

int open_lock_file(const std::filesystem::path& data_dir) {
  return ::open(DataDir(data_dir).engine_lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
}

}  // namespace

std::expected<InstanceLock, EngineError> InstanceLock::acquire(const std::filesystem::path& data_dir, Retry retry) {
  const int fd = open_lock_file(data_dir);
  if (fd < 0) return std::unexpected(EngineError::io_errno(errno));
  int result = try_lock(fd);
  for (int attempt = 0; result == EWOULDBLOCK && attempt < retry.attempts; ++attempt) {
    std::this_thread::sleep_for(retry.every);
    result = try_lock(fd);
  }
  if (result == EWOULDBLOCK) {
    const std::string holder = holder_text(fd);
    ::close(fd);
    return std::unexpected(EngineError::other(
        fmt::format("another mirravel engine is already running on {} (pid {}); stop it or use a different data "
                    "dir (MIRRAVEL_LIGHT_DATA_DIR)",
                    data_dir.string(), holder)));
  }
  if (result != 0) {
    ::close(fd);
    return std::unexpected(EngineError::io_errno(result));
  }
  InstanceLock lock(fd);
  std::size_t written = 0;
  if (::ftruncate(fd, 0) != 0) return std::unexpected(EngineError::io_errno(errno));
  if (auto ok = internal::write_all(fd, std::to_string(::getpid()), written); !ok) {
    return std::unexpected(EngineError(std::move(ok.error())));
  }
  return lock;
}

std::optional<std::string> InstanceLock::holder(const std::filesystem::path& data_dir) {
  const int fd = open_lock_file(data_dir);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  if (try_lock(fd) == 0) {
    while (::flock(fd, LOCK_UN) != 0 && errno == EINTR) {
    }
  } else {
    out = holder_text(fd);
  }
  ::close(fd);
  return out;
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::release() noexcept {
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_UN) != 0 && errno == EINTR) {
  }
  ::close(fd_);
  fd_ = -1;
}

}  // namespace quarn::engine::core
