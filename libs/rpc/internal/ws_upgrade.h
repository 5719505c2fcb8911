// The WebSocket upgrades of both ends, each a heavy compile of its own kept
// out of the task that runs it: the client's (ws_upgrade.cpp, run by
// ws_client.cpp) and the server's with its checks (ws_accept.cpp, run by
// ws.cpp).
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "rpc/connect.h"
#include "rpc/ipc_auth.h"
#include "rpc/internal/ws_conn.h"

namespace quarn::rpc::internal {

// Upgrades the connected `ws` to a WebSocket at `host` (the Host header) and
// `path`, sending `headers` with the request. A 401 answer is
// DialError::Kind::unauthorized; every other failure is a transport error.
boost::asio::awaitable<std::expected<void, DialError>> client_handshake(
    WsStream& ws, const std::string& host, const std::string& path,
    std::vector<std::pair<std::string, std::string>> headers);

// Runs the upgrade of one accepted socket; the service the connection is
// served by, or none when it was refused or failed.
boost::asio::awaitable<ServicePtr> accept_upgrade(const std::shared_ptr<Conn>& conn, const IpcTokens& tokens,
                                                  const ServicePtr& service);

}  // namespace quarn::rpc::internal
