#include "rpc/connect.h"

#include <vector>

#include "rpc/ipc_auth.h"

namespace quarn::rpc {

namespace {

boost::asio::awaitable<std::expected<RpcClient, RpcError>> connect_with(
    std::vector<std::string> candidates, const std::optional<std::filesystem::path>& data_dir, std::uint16_t port) {
  const std::string url = "ws://127.0.0.1:" + std::to_string(port);
  if (candidates.empty()) {
    auto r = co_await dial(url, std::nullopt);
    if (r) co_return std::move(*r);
    switch (r.error().kind) {
      case DialError::Kind::unauthorized:
        co_return std::unexpected(RpcError::transport(url + " rejected the IPC token (401 Unauthorized)"));
      case DialError::Kind::bad_token:
        co_return std::unexpected(RpcError::transport("malformed IPC token"));
      case DialError::Kind::rpc:
        break;
    }
    co_return std::unexpected(std::move(r.error().error));
  }
  for (auto& token : candidates) {
    auto r = co_await dial(url, std::move(token));
    if (r) co_return std::move(*r);
    if (r.error().kind == DialError::Kind::rpc) co_return std::unexpected(std::move(r.error().error));
  }
  const std::string file =
      data_dir ? (*data_dir / kAppTokenFile).string() : std::string("the engine's ipc-token file");
  co_return std::unexpected(RpcError::transport("the engine on 127.0.0.1:" + std::to_string(port) +
                                                " rejected this client's IPC token (401) \u2014 it must match " +
                                                file + " of the running engine"));
}

}  // namespace

boost::asio::awaitable<std::expected<RpcClient, RpcError>> connect_ipc(std::optional<std::filesystem::path> data_dir,
                                                                       std::uint16_t port) {
  co_return co_await connect_with(client_tokens(data_dir), data_dir, port);
}

boost::asio::awaitable<std::expected<RpcClient, RpcError>> connect_ipc_agent(
    std::optional<std::filesystem::path> data_dir, std::uint16_t port) {
  co_return co_await connect_with(agent_client_tokens(data_dir), data_dir, port);
}

boost::asio::awaitable<std::expected<std::shared_ptr<RpcClient>, std::string>> SharedConnection::client() {
  rt::MutexGuard guard = co_await mu_.lock();
  if (slot_) co_return slot_;
  if (!port_) co_return std::unexpected(std::string("engine connection closed"));
  auto connected = co_await connect_ipc_agent(data_dir_, *port_);
  if (!connected) {
    co_return std::unexpected("no Mirravel engine reachable at ws://127.0.0.1:" + std::to_string(*port_) + " (" +
                              connected.error().message() + ") \u2014 is Mirravel running?");
  }
  slot_ = std::make_shared<RpcClient>(std::move(*connected));
  co_return slot_;
}

boost::asio::awaitable<void> SharedConnection::reset() {
  rt::MutexGuard guard = co_await mu_.lock();
  slot_.reset();
}

}  // namespace quarn::rpc
