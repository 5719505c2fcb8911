// Engine connections: RPC clients over WebSocket, above all to the engine's
// local endpoint on 127.0.0.1.
//
// `dial` opens one connection to an RPC WebSocket URL with an optional
// bearer token and the `x-mirravel-light-chat` header taken from
// MIRRAVEL_LIGHT_CHAT_ID; the TCP connect and the upgrade together must
// finish within 5 seconds of the runtime's clock. `connect_ipc` and
// `connect_ipc_agent` try the person's or the agent's candidate tokens
// (rpc/ipc_auth.h) in order, moving on only after a 401 or an unusable token.
//
//   auto client = co_await rpc::connect_ipc(data_dir, 27754);
//   if (!client) return fail(client.error().message());
//
// `SharedConnection` is the single connection of the agents' MCP side: the
// first request connects, later ones share it, and a request that finds it
// closed empties it so the next one connects again.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "rpc/client.h"
#include "rpc/rpc_error.h"
#include "rt/mutex.h"

namespace quarn::rpc {

// Why a dial failed.
struct DialError {
  enum class Kind {
    rpc,           // a transport error, in `error`
    unauthorized,  // the upgrade was answered 401
    bad_token,     // "Bearer <token>" is not a valid header value
  };
  Kind kind = Kind::rpc;
  RpcError error;
};

// Opens one connection. Runs on the caller's task; the connection's socket
// task runs detached and stores its end reason in the client's slot.
boost::asio::awaitable<std::expected<RpcClient, DialError>> dial(std::string url, std::optional<std::string> token);

// A person's client on ws://127.0.0.1:<port>, tokens from client_tokens.
boost::asio::awaitable<std::expected<RpcClient, RpcError>> connect_ipc(std::optional<std::filesystem::path> data_dir,
                                                                       std::uint16_t port);
// An agent's client, token from agent_client_tokens.
boost::asio::awaitable<std::expected<RpcClient, RpcError>> connect_ipc_agent(
    std::optional<std::filesystem::path> data_dir, std::uint16_t port);

// The one shared engine connection of the MCP side. Safe from any task;
// connection attempts are serialized, so concurrent first requests share one.
class SharedConnection {
 public:
  // May connect by itself, with the agent token of `data_dir`.
  SharedConnection(std::optional<std::filesystem::path> data_dir, std::uint16_t port)
      : data_dir_(std::move(data_dir)), port_(port) {}
  // Starts with `client` and can never connect by itself.
  explicit SharedConnection(std::shared_ptr<RpcClient> client) : slot_(std::move(client)) {}

  // The shared client, connecting first when the slot is empty.
  boost::asio::awaitable<std::expected<std::shared_ptr<RpcClient>, std::string>> client();
  // Empties the slot (after a request failed with "connection closed").
  boost::asio::awaitable<void> reset();

 private:
  std::optional<std::filesystem::path> data_dir_;
  std::optional<std::uint16_t> port_;
  rt::AsyncMutex mu_;
  std::shared_ptr<RpcClient> slot_;
};

}  // namespace quarn::rpc
