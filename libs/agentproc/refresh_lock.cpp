#include "agentproc/refresh_lock.h"

#include <sys/stat.h>

#include <filesystem>

#include "agentproc/executable.h"
#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "rt/time.h"

namespace quarn::agentproc::refresh_lock {

namespace fs = std::filesystem;

namespace {

const auto& refresh_lock_log() {
  static const auto logger = log::logger("quarn::agentproc::refresh_lock");
  return logger;
}

bool fresh(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  const auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  const auto now = std::chrono::system_clock::now();
  return mtime > now || now - mtime < kFreshFor;
}

}  // namespace

std::string config_dir(const std::optional<std::string>& secure, const std::optional<std::string>& config) {
  const std::optional<std::string>& chosen = secure ? secure : config;
  if (chosen && !chosen->empty()) return *chosen;
  return (fs::path(home_or_current_dir()) / ".claude").string();
}

bool refresh_in_flight(const std::string& dir) {
  std::error_code ec;
  fs::path canonical = fs::canonical(dir, ec);
  const std::string base = ec ? dir : canonical.string();
  return fresh(base + ".lock") || fresh((fs::path(dir) / ".oauth_refresh.lock").string());
}

boost::asio::awaitable<void> settle(std::string dir, std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  auto& clock = rt::current_clock();
  const auto deadline = clock.now() + limit;
  bool waited = false;
  for (;;) {
    if (!refresh_in_flight(dir)) co_return;
    if (clock.now() >= deadline) {
      refresh_lock_log()->warn(log::event("Claude login refresh still in flight; proceeding", {{"dir", dir}}));
      co_return;
    }
    if (!waited) {
      refresh_lock_log()->info(log::event("waiting for an in-flight Claude login refresh to be saved", {{"dir", dir}}));
      waited = true;
    }
    co_await rt::sleep_for(poll);
  }
}

}  // namespace quarn::agentproc::refresh_lock
