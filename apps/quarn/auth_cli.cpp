#include "quarn/auth_cli.h"

#include <cstdlib>
#include <iostream>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/core/instance_lock.h"
#include "proto/entities.h"
#include "rpc/client.h"
#include "rpc/connect.h"
#include "rt/executor.h"
#include "rt/time.h"

namespace quarn::app::auth_cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long `status` waits for a running engine's answer.
constexpr auto kEngineInfoWait = 5s;
constexpr auto kPortProbeWait = 500ms;

std::optional<WorkspaceScope> scope_of(const json::Value& reply) {
  if (!reply.is_object()) return std::nullopt;
  const json::Value* s = reply.get_object().if_contains("workspaceScope");
  if (s == nullptr || !s->is_string()) return std::nullopt;
  if (s->get_string() == "local") return WorkspaceScope::local;
  if (s->get_string() == "synced") return WorkspaceScope::synced;
  if (s->get_string() == "development") return WorkspaceScope::development;
  return std::nullopt;
}

boost::asio::awaitable<std::optional<WorkspaceScope>> ask_engine(const EngineConfig& config) {
  auto client = co_await rpc::connect_ipc(config.data_dir, config.ipc_port);
  if (!client) co_return std::nullopt;
  auto reply = co_await client->call("EngineInfo", json::Object());
  if (!reply) co_return std::nullopt;
  co_return scope_of(*reply);
}

boost::asio::awaitable<bool> port_listening(std::uint16_t port) {
  boost::asio::ip::tcp::socket socket(rt::io_executor(rt::Handle::current()));
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
  auto connected = co_await rt::timeout(kPortProbeWait, [&]() -> boost::asio::awaitable<bool> {
    boost::system::error_code ec;
    co_await socket.async_connect(endpoint, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return !ec;
  }());
  co_return connected && *connected;
}

}  // namespace

AccountStatus account_status(WorkspaceScope mode, const AuthState& state) {
  const std::string suffix = state.org_id ? " (workspace " + *state.org_id + ")" : "";
  switch (mode) {
    case WorkspaceScope::development:
      return {"dev mode (bearer = user id)", "development", true};
    case WorkspaceScope::synced:
      switch (state.kind) {
        case AuthState::Kind::signed_out:
          return {"saved session is no longer valid — run `mirravel login`", "synced", false};
        case AuthState::Kind::needs_organization:
          return {"signed in as " + state.email + " but no workspace selected — run `mirravel login`", "synced", false};
        case AuthState::Kind::signed_in:
          return {"signed in as " + state.email + suffix, "synced", true};
      }
      break;
    case WorkspaceScope::local:
      switch (state.kind) {
        case AuthState::Kind::signed_out:
          return {"signed out (optional in local-only mode)", "local only", true};
        case AuthState::Kind::needs_organization:
          return {"signed in as " + state.email + "; finish workspace setup to enable sync", "local only", true};
        case AuthState::Kind::signed_in:
          return {"signed in as " + state.email + "; sync is ready after restart", "local only", true};
      }
      break;
  }
  return {};
}

WorkspaceScope local_mode(const EngineConfig& config, bool sign_in_enabled) {
  if (!config.workos_client_id) return WorkspaceScope::development;
  if (!sign_in_enabled) return WorkspaceScope::local;
  // A computer that was never signed in is local-only, not a synced one
  // whose session went bad.
  std::error_code ec;
  if (!fs::exists(config.data_dir / "session.json", ec)) return WorkspaceScope::local;
  if (proto::workspace::keeps_chats_local(config.data_dir.string())) return WorkspaceScope::local;
  return WorkspaceScope::synced;
}

boost::asio::awaitable<cli::CommandResult> status(EngineConfig config) {
  WorkspaceScope mode = local_mode(config, /*sign_in_enabled=*/false);
  // A stuck engine must not hang the command: after 5 s the local mode stands.
  auto asked = co_await rt::timeout(kEngineInfoWait, ask_engine(config));
  if (asked && *asked) mode = **asked;
  const AccountStatus account = account_status(mode, AuthState{});

  std::cout << "Data dir: " << config.data_dir.string() << "\n";
  std::cout << "Edge:     " << config.edge_url << "\n";
  std::cout << "Mode:     " << account.mode << "\n";
  std::cout << "Auth:     " << account.account << "\n";
  if (auto holder = engine::core::InstanceLock::holder(config.data_dir)) {
    std::cout << "Engine:   running (pid " << *holder << ")\n";
  } else {
    std::cout << "Engine:   not running\n";
  }
  const bool listening = co_await port_listening(config.ipc_port);
  std::cout << "IPC:      " << (listening ? "listening on" : "not listening on") << " 127.0.0.1:" << config.ipc_port
            << "\n";
  std::cout.flush();
  if (!account.healthy) std::exit(1);
  co_return cli::CommandResult{};
}

}  // namespace quarn::app::auth_cli
