// The WebSocket upgrade of the client end, a heavy compile of its own kept
// out of the dialing task (ws_client.cpp). Included only by ws_client.cpp
// and ws_upgrade.cpp.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "rpc/connect.h"
#include "rpc/internal/ws_conn.h"

namespace quarn::rpc::internal {

// Upgrades the connected `ws` to a WebSocket at `host` (the Host header) and
// `path`, sending `headers` with the request. A 401 answer is
// DialError::Kind::unauthorized; every other failure is a transport error.
boost::asio::awaitable<std::expected<void, DialError>> client_handshake(
    WsStream& ws, const std::string& host, const std::string& path,
    std::vector<std::pair<std::string, std::string>> headers);

}  // namespace quarn::rpc::internal
