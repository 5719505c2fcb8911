// Claude Code's configuration folder and its login-refresh lock files: an
// agent must not be ended while it saves a refreshed login.
//
//   if (refresh_lock::refresh_in_flight(dir)) co_await refresh_lock::settle(dir, 10s);
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace quarn::agentproc::refresh_lock {

// How long a lock file counts as fresh after its last change.
inline constexpr std::chrono::seconds kFreshFor{20};
// The pause between checks while waiting.
inline constexpr std::chrono::milliseconds kPoll{150};

// The folder: `secure` when set, else `config` when set; an empty choice or
// neither gives ".claude" in the home (or current) folder.
[[nodiscard]] std::string config_dir(const std::optional<std::string>& secure, const std::optional<std::string>& config);

// True while "<canonical dir>.lock" or "<dir>/.oauth_refresh.lock" changed
// less than 20 s ago (a change in the future counts as fresh).
[[nodiscard]] bool refresh_in_flight(const std::string& dir);

// Waits while a refresh is in flight, checking every `poll` on the runtime's
// clock, at most `limit`. Logs once when it waits and once when it gives up.
boost::asio::awaitable<void> settle(std::string dir, std::chrono::milliseconds limit,
                                    std::chrono::milliseconds poll = kPoll);

}  // namespace quarn::agentproc::refresh_lock
