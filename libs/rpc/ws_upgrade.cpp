// The client end's upgrade of a connected socket to the local RPC
// WebSocket (rpc/internal/ws_upgrade.h).
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "rpc/internal/ws_upgrade.h"

namespace quarn::rpc::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

// Built outside the coroutine: g++ 12 miscompiles lambdas that capture a
// coroutine's parameters.
void send_headers(WsStream& ws, std::vector<std::pair<std::string, std::string>> headers) {
  ws.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
}

}  // namespace

asio::awaitable<std::expected<void, DialError>> client_handshake(
    WsStream& ws, const std::string& host, const std::string& path,
    std::vector<std::pair<std::string, std::string>> headers) {
  send_headers(ws, std::move(headers));
  websocket::response_type res;
  auto [hec] = co_await ws.async_handshake(res, host, path, tuple_awaitable);
  if (!hec) co_return std::expected<void, DialError>{};
  if (res.result() == http::status::unauthorized)
    co_return std::unexpected(DialError{DialError::Kind::unauthorized, RpcError::transport("401")});
  std::string text = hec == websocket::error::upgrade_declined
                         ? "HTTP error: " + std::to_string(res.result_int()) + " " + std::string(res.reason())
                         : hec.message();
  co_return std::unexpected(DialError{DialError::Kind::rpc, RpcError::transport(std::move(text))});
}

}  // namespace quarn::rpc::internal
