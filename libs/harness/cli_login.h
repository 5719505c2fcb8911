// Starting a vendor CLI's own sign-in: the tool is started with a private
// home folder, its output and exit go to the accounts' sign-in flows, and
// the reply waits (at most 5 s) for the sign-in link the tool prints.
//
//   auto reply = co_await cli_login::start_cli_login(proto::HarnessId::Kind::Codex, login_id, cmd,
//                                                    private_home, accounts, scan_openai_url, std::nullopt, false);
//   // reply->url: the link, or "" when the tool printed none in time (the app polls the login id)
//
// The accounts' side (its flow table and how a login child's output and exit
// are collected) comes in through `LoginAccounts`.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "harness/harness_error.h"
#include "proto/entities.h"
#include "proto/harness_id.h"
#include "rt/clock.h"
#include "rt/process.h"

namespace quarn::harness::cli_login {

inline constexpr std::chrono::seconds kLinkWait{5};
inline constexpr std::chrono::milliseconds kPoll{100};

// Finds the sign-in link in the tool's output so far; quick, never waits.
using OutputScanner = std::function<std::optional<std::string>(std::string_view)>;

// What the accounts keep of a running login tool: both output streams
// appended as they arrive, and its exit status once it ended.
struct WiredLogin {
  std::shared_ptr<void> child;
  std::shared_ptr<std::mutex> output_mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::string> output = std::make_shared<std::string>();
  std::shared_ptr<std::mutex> exit_mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<rt::ExitStatus>> exit = std::make_shared<std::optional<rt::ExitStatus>>();
};

// A sign-in attempt run by a command-line tool, as the accounts keep it.
struct LoginFlow {
  proto::HarnessId harness;
  std::string private_home;
  std::optional<std::string> requesting_device;
  rt::Clock::TimePoint started;
  WiredLogin wired;
  OutputScanner scanner;
  bool finishes_on_exit = false;
};

// The accounts' sign-in machinery.
class LoginAccounts {
 public:
  virtual ~LoginAccounts() = default;
  // Takes the started tool; starts its output readers and exit watcher.
  virtual WiredLogin wire_login_child(rt::Child child) = 0;
  // Stores the flow under its login id (replacing one stored before), under
  // the table's lock; `started` is read from `clock` while it is held.
  virtual void register_flow(std::string login_id, std::function<LoginFlow(rt::Clock::TimePoint)> make,
                             rt::Clock& clock) = 0;
};

// The tool's name in messages: "claude", "codex", "Cursor", ..., a registry agent's id.
[[nodiscard]] std::string cli_label(const proto::HarnessId& harness);

boost::asio::awaitable<std::expected<proto::AgentLoginStart, HarnessError>> start_cli_login(
    proto::HarnessId harness, std::string login_id, rt::Command command, std::string private_home,
    LoginAccounts& accounts, OutputScanner scanner, std::optional<std::string_view> requesting_device,
    bool finishes_on_exit);

}  // namespace quarn::harness::cli_login
