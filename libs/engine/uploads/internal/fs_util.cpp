#include "engine/uploads/internal/fs_util.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/crypto.h"
#include "base/utf8.h"
#include "engine/internal/file_io.h"

namespace quarn::engine::uploads::internal {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNameChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr int kNameAttempts = 64;

std::string temp_name() {
  const std::string random = base::secure_random_bytes(6);
  std::string name = ".tmp";
  for (char c : random) name.push_back(kNameChars[static_cast<unsigned char>(c) % kNameChars.size()]);
  return name;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::expected<TempFile, core::IoError> TempFile::create_in(const fs::path& folder) {
  for (int attempt = 0;; ++attempt) {
    fs::path path = folder / temp_name();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) return TempFile(fd, std::move(path));
    if (errno != EEXIST || attempt + 1 >= kNameAttempts) return std::unexpected(core::IoError::from_errno(errno));
  }
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), persisted_(std::exchange(other.persisted_, true)) {}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!persisted_ && !path_.empty()) ::unlink(path_.c_str());
}

std::expected<void, core::IoError> TempFile::write(std::string_view bytes) {
  std::size_t written = 0;
  return engine::internal::write_all(fd_, bytes, written);
}

std::expected<void, core::IoError> TempFile::sync() {
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return std::unexpected(core::IoError::from_errno(errno));
  }
  return {};
}

std::expected<void, std::variant<core::IoError, TempFile::RenameFailed>> TempFile::persist(const fs::path& target) {
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(core::IoError::from_errno(errno));
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    return std::unexpected(RenameFailed{core::IoError::from_errno(errno)});
  }
  persisted_ = true;
  return {};
}

std::expected<void, core::EngineError> sync_and_persist(TempFile& temp, const fs::path& target) {
  if (auto s = temp.sync(); !s) return std::unexpected(core::EngineError(std::move(s.error())));
  auto done = temp.persist(target);
  if (done) return {};
  if (auto* io = std::get_if<core::IoError>(&done.error())) return std::unexpected(core::EngineError(*io));
  return std::unexpected(core::EngineError(std::get<TempFile::RenameFailed>(done.error()).error));
}

std::expected<void, core::EngineError> write_atomically(const fs::path& target, std::string_view bytes, bool flush,
                                                        bool persist_message) {
  auto temp = TempFile::create_in(target.parent_path());
  if (!temp) return std::unexpected(core::EngineError(std::move(temp.error())));
  if (auto w = temp->write(bytes); !w) return std::unexpected(core::EngineError(std::move(w.error())));
  if (flush) {
    if (auto s = temp->sync(); !s) return std::unexpected(core::EngineError(std::move(s.error())));
  }
  auto done = temp->persist(target);
  if (done) return {};
  if (auto* io = std::get_if<core::IoError>(&done.error())) return std::unexpected(core::EngineError(*io));
  const core::IoError& failed = std::get<TempFile::RenameFailed>(done.error()).error;
  if (persist_message) return std::unexpected(core::EngineError::other("failed to persist temporary file: " + failed.text));
  return std::unexpected(core::EngineError(failed));
}

bool same_file_state(const struct stat& a, const struct stat& b) {
  return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         same_time(a.st_ctim, b.st_ctim) && a.st_size == b.st_size && same_time(a.st_mtim, b.st_mtim);
}

std::expected<fs::path, core::IoError> canonical(const fs::path& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return std::unexpected(core::IoError::from_errno(errno));
  return fs::path(resolved.get());
}

bool is_regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<void, core::EngineError> create_folder(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(io_error(ec.value()));
  return {};
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

std::string path_text(const fs::path& path) { return base::from_utf8_lossy(path.native()); }

std::optional<std::string_view> final_component(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Skip trailing slashes and "." components.
    if (text[end - 1] == '/') {
      --end;
      continue;
    }
    const std::size_t slash = text.rfind('/', end - 1);
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view component = text.substr(start, end - start);
    if (component == ".") {
      end = start;
      continue;
    }
    if (component == "..") return std::nullopt;
    return component;
  }
  return std::nullopt;
}

std::vector<std::string_view> path_components(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  if (!text.empty() && text.front() == '/') {
    out.push_back(text.substr(0, 1));
    pos = 1;
  }
  bool first = true;
  while (pos <= text.size()) {
    std::size_t slash = text.find('/', pos);
    if (slash == std::string_view::npos) slash = text.size();
    const std::string_view component = text.substr(pos, slash - pos);
    if (!component.empty() && (component != "." || (first && out.empty()))) out.push_back(component);
    if (!component.empty()) first = false;
    pos = slash + 1;
  }
  return out;
}

bool strictly_inside(const fs::path& path, const fs::path& folder) {
  const auto inner = path_components(path.native());
  const auto outer = path_components(folder.native());
  if (outer.size() >= inner.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i) {
    if (inner[i] != outer[i]) return false;
  }
  return true;
}

core::EngineError io_error(int errno_value) { return core::EngineError::io_errno(errno_value); }

}  // namespace quarn::engine::uploads::internal
