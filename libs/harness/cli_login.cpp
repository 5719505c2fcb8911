#include "harness/cli_login.h"

#include <filesystem>

#include "agentproc/registry.h"
#include "rt/runtime.h"
#include "rt/time.h"

namespace quarn::harness::cli_login {

namespace fs = std::filesystem;
using Kind = proto::HarnessId::Kind;

std::string cli_label(const proto::HarnessId& harness) {
  switch (harness.kind()) {
    case Kind::ClaudeCode:
      return "claude";
    case Kind::Cursor:
      return "Cursor";
    case Kind::Antigravity:
      return "Antigravity";
    case Kind::Registry: {
      std::string_view slug = harness.slug();
      if (slug.starts_with("acp.")) slug.remove_prefix(4);
      return std::string(slug);
    }
    default:
      return std::string(harness.slug());
  }
}

boost::asio::awaitable<std::expected<proto::AgentLoginStart, HarnessError>> start_cli_login(
    proto::HarnessId harness, std::string login_id, rt::Command command, std::string private_home,
    LoginAccounts& accounts, OutputScanner scanner, std::optional<std::string_view> requesting_device,
    bool finishes_on_exit) {
  command.stdin_mode = rt::Stdio::null;
  command.stdout_mode = rt::Stdio::pipe;
  command.stderr_mode = rt::Stdio::pipe;
  auto started = agentproc::registry::spawn(rt::Handle::current(), command);
  if (!started) {
    // remove_all removes a symbolic link standing in for the folder, not its target.
    std::error_code ignored;
    fs::remove_all(private_home, ignored);
    const std::string label = cli_label(harness);
    if (started.error().kind == rt::ProcessError::Kind::not_found)
      co_return std::unexpected(
          HarnessError::other("The `" + label + "` CLI was not found on this device \u2014 install it first."));
    co_return std::unexpected(
        HarnessError::other("Could not start the " + label + " sign-in: " + started.error().message()));
  }
  WiredLogin wired = accounts.wire_login_child(std::move(*started));
  auto& clock = rt::current_clock();
  std::optional<std::string> device;
  if (requesting_device) device.emplace(*requesting_device);
  accounts.register_flow(
      login_id,
      [&](rt::Clock::TimePoint now) {
        return LoginFlow{harness, std::move(private_home), device, now, wired, scanner, finishes_on_exit};
      },
      clock);
  const auto deadline = clock.now() + kLinkWait;
  std::string url;
  for (;;) {
    std::optional<std::string> found;
    {
      std::lock_guard lock(*wired.output_mu);
      found = scanner(*wired.output);
    }
    if (found) {
      url = std::move(*found);
      break;
    }
    bool ended = false;
    {
      std::lock_guard lock(*wired.exit_mu);
      ended = wired.exit->has_value();
    }
    if (ended || clock.now() > deadline) break;
    co_await rt::sleep_for(clock, kPoll);
  }
  co_return proto::AgentLoginStart{std::move(login_id), std::move(url), proto::AgentLoginMode::kBrowser, std::nullopt};
}

}  // namespace quarn::harness::cli_login
