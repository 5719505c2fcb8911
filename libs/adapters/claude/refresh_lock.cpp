#include "adapters/claude/refresh_lock.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "agentproc/refresh_lock.h"
#include "rt/time.h"

namespace quarn::claude::refresh_lock {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRefreshLockName = ".oauth_refresh.lock";

bool fresh(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  const auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  const auto now = std::chrono::system_clock::now();
  if (mtime >= now) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - mtime).count() < 20;
}

std::optional<std::string> env_value(const std::map<std::string, std::string>& env, const char* name) {
  if (auto it = env.find(name); it != env.end()) return it->second;
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

void remove_dir(const std::string& path) noexcept { ::rmdir(path.c_str()); }

boost::asio::awaitable<void> keep_locks_fresh(std::vector<std::string> paths) {
  for (;;) {
    co_await rt::sleep_for(kKeepFresh);
    struct timeval now{};
    ::gettimeofday(&now, nullptr);
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = now.tv_sec;
    times[1].tv_nsec = static_cast<long>(now.tv_usec) * 1000;
    for (const auto& p : paths) ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  }
}

constexpr std::string_view kBusyText = "Claude Code is still saving a refreshed login \u2014 try again in a moment.";

std::string failure_text(const std::error_code& ec) {
  if (ec == std::errc::operation_would_block) return std::string(kBusyText);
  return "Couldn't lock Claude Code's login: " + ec.message();
}

}  // namespace

std::string config_dir_for(const std::map<std::string, std::string>& env) {
  return agentproc::refresh_lock::config_dir(env_value(env, "CLAUDE_SECURESTORAGE_CONFIG_DIR"),
                                             env_value(env, "CLAUDE_CONFIG_DIR"));
}

std::pair<std::string, std::string> lock_paths(const std::string& dir) {
  std::string refresh = (fs::path(dir) / kRefreshLockName).string();
  std::error_code ec;
  fs::path base = dir;
  if (fs::is_symlink(base, ec)) {
    fs::path target = fs::read_symlink(base, ec);
    if (!ec) base = target;
  }
  std::string text = base.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return {std::move(refresh), text + ".lock"};
}

std::expected<bool, std::error_code> try_take(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  if (errno != EEXIST) return std::unexpected(std::error_code(errno, std::generic_category()));
  if (fresh(path)) return false;
  std::error_code ignored;
  fs::remove_all(path, ignored);
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  if (errno == EEXIST) return false;
  return std::unexpected(std::error_code(errno, std::generic_category()));
}

RefreshLock::RefreshLock(RefreshLock&& other) noexcept
    : paths_(std::exchange(other.paths_, {})), keep_alive_(std::exchange(other.keep_alive_, {})) {}

RefreshLock& RefreshLock::operator=(RefreshLock&& other) noexcept {
  if (this != &other) {
    release();
    paths_ = std::exchange(other.paths_, {});
    keep_alive_ = std::exchange(other.keep_alive_, {});
  }
  return *this;
}

RefreshLock::~RefreshLock() { release(); }

void RefreshLock::release() noexcept {
  keep_alive_.abort();
  keep_alive_ = {};
  for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) remove_dir(*it);
  paths_.clear();
}

boost::asio::awaitable<std::expected<RefreshLock, std::string>> wait_for_refresh(std::string dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) co_return std::unexpected(failure_text(ec));
  auto [refresh, folder] = lock_paths(dir);
  auto& clock = rt::current_clock();
  const auto deadline = clock.now() + kWaitLimit;
  for (;;) {
    RefreshLock hold;
    auto first = try_take(refresh);
    if (!first) co_return std::unexpected(failure_text(first.error()));
    if (*first) {
      hold.paths_.push_back(refresh);
      auto second = try_take(folder);
      if (!second) co_return std::unexpected(failure_text(second.error()));
      if (*second) {
        hold.paths_.push_back(folder);
        auto task = rt::spawn(rt::Handle::current(), keep_locks_fresh(hold.paths_));
        hold.keep_alive_ = task.abort_handle();
        co_return hold;
      }
    }
    hold.release();
    if (clock.now() >= deadline) {
      co_return std::unexpected(failure_text(std::make_error_code(std::errc::operation_would_block)));
    }
    co_await rt::sleep_for(kPoll);
  }
}

}  // namespace quarn::claude::refresh_lock
