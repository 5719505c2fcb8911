#include "engine/core/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/utf8.h"
#include "engine/core/ids.h"
#include "engine/internal/file_io.h"

namespace quarn::engine::core {
namespace fs = std::filesystem;

namespace {

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::expected<void, EngineError> write_atomic(const fs::path& target, std::string_view bytes, bool private_file) {
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(EngineError::io_errno(ec.value()));

  std::string name = target.filename().string();
  if (name.empty() || !base::is_valid_utf8(name)) name = "file";
  const fs::path temp = parent / ("." + name + ".tmp-" + std::to_string(::getpid()) + "-" + new_id());

  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, private_file ? 0600 : 0666);
  if (fd < 0) return std::unexpected(EngineError::io_errno(errno));
  auto fail = [&](EngineError error) -> std::expected<void, EngineError> {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };
  std::size_t written = 0;
  if (auto ok = internal::write_all(fd, bytes, written); !ok) {
    ::close(fd);
    return fail(EngineError(std::move(ok.error())));
  }
  // The nearest Linux call to a full flush to stable storage.
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return fail(EngineError::io_errno(err));
  }
  if (::close(fd) != 0 && errno != EINTR) return fail(EngineError::io_errno(errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(EngineError::io_errno(errno));
  return {};
}

std::string safe_file_name(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (std::size_t i = 0; i < id.size();) {
    const auto c = static_cast<unsigned char>(id[i]);
    if (c < 0x80) {
      out.push_back(is_ascii_alnum(c) || c == '-' ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    // One "_" for the whole character: skip its continuation bytes.
    out.push_back('_');
    ++i;
    while (i < id.size() && (static_cast<unsigned char>(id[i]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

}  // namespace quarn::engine::core
