// Holding Claude Code's login-refresh locks for the engine itself.
//
// Claude Code holds two lock folders while it saves a refreshed login: the
// refresh lock "<dir>/.oauth_refresh.lock" and the folder lock "<dir>.lock"
// beside the configuration folder. A lock is held while its folder changed
// less than 20 s ago. The engine takes both before it rewrites the stored
// login, and keeps them fresh until it lets go:
//
//   auto lock = co_await claude::refresh_lock::wait_for_refresh(dir);
//   if (!lock) return fail(lock.error());   // the text to show
//   write_credentials();                    // `*lock` released when dropped
//
// Checking and waiting without taking are in agentproc/refresh_lock.h.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rt/task.h"

namespace quarn::claude::refresh_lock {

inline constexpr std::chrono::seconds kWaitLimit{45};
inline constexpr std::chrono::milliseconds kPoll{150};
inline constexpr std::chrono::seconds kKeepFresh{2};
// The limit callers give the settle wait before they stop a child.
inline constexpr std::chrono::seconds kSettleLimit{40};

// The configuration folder a child with these variables set will use; names
// the map lacks are read from the engine's own environment.
[[nodiscard]] std::string config_dir_for(const std::map<std::string, std::string>& env);

// (refresh lock, folder lock) of a configuration folder. The folder lock
// follows a symbolic link one level, as stored.
[[nodiscard]] std::pair<std::string, std::string> lock_paths(const std::string& dir);

// One attempt at one lock folder: true taken, false busy, or the error.
// An abandoned lock (not fresh) is removed with its contents and re-taken.
[[nodiscard]] std::expected<bool, std::error_code> try_take(const std::string& path);

// The engine's hold on both locks. Move-only; dropping it stops the
// keep-fresh task and removes the folders, the last taken first.
class RefreshLock {
 public:
  RefreshLock() = default;
  RefreshLock(RefreshLock&& other) noexcept;
  RefreshLock& operator=(RefreshLock&& other) noexcept;
  ~RefreshLock();

  const std::vector<std::string>& paths() const { return paths_; }

 private:
  friend boost::asio::awaitable<std::expected<RefreshLock, std::string>> wait_for_refresh(std::string dir);
  void release() noexcept;

  std::vector<std::string> paths_;
  rt::AbortHandle keep_alive_;
};

// Waits (150 ms polls on the runtime's clock, at most 45 s) until nobody
// holds either lock, then takes both. The error is the text to show:
// "Claude Code is still saving a refreshed login — try again in a moment."
// or "Couldn't lock Claude Code's login: <system error>".
boost::asio::awaitable<std::expected<RefreshLock, std::string>> wait_for_refresh(std::string dir);

}  // namespace quarn::claude::refresh_lock
