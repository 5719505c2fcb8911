// The server end's upgrade of an accepted socket to the local RPC WebSocket,
// with its checks (rpc/internal/ws_upgrade.h).
#include <optional>
#include <string>

#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "base/utf8.h"
#include "rpc/guards.h"
#include "rpc/internal/ws_upgrade.h"

namespace quarn::rpc::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

const std::shared_ptr<spdlog::logger>& server_log() {
  static const auto logger = log::logger("quarn::rpc::server");
  return logger;
}

enum class Admission { refused, app, agent };

struct Verdict {
  Admission admission = Admission::refused;
  std::optional<std::string> chat;
};

// The chat id of an agent's upgrade: the header's bytes, all visible ASCII or tab.
std::optional<std::string> chat_header(const http::request<http::empty_body>& req) {
  auto it = req.find("x-mirravel-light-chat");
  if (it == req.end()) return std::nullopt;
  const std::string_view v = it->value();
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return std::nullopt;
  return std::string(v);
}

// The checks made on an upgrade request before it is accepted; the error
// response to write when it is refused.
Verdict check_handshake(const http::request<http::empty_body>& req, const IpcTokens& tokens,
                        http::response<http::string_body>& refusal) {
  if (auto origin = req.find(http::field::origin); origin != req.end()) {
    server_log()->warn(log::event("rpc: rejecting handshake carrying an Origin header (cross-origin browser dial)",
                                  {{"origin", base::from_utf8_lossy(origin->value())}}));
    refusal.result(http::status::forbidden);
    refusal.body() = "origin not allowed on local IPC";
    return {};
  }
  std::optional<std::string_view> auth;
  if (auto it = req.find(http::field::authorization); it != req.end()) auth = it->value();
  const bool app = bearer_matches(auth, tokens.app);
  const bool agent = bearer_matches(auth, tokens.agent);
  if (!app && !agent) {
    server_log()->warn(
        log::event("rpc: rejecting IPC handshake without the engine's bearer token", {{"presented", auth.has_value()}}));
    refusal.result(http::status::unauthorized);
    refusal.body() = "missing or wrong IPC token (see {data_dir}/ipc-token)";
    return {};
  }
  if (app) return {Admission::app, std::nullopt};
  return {Admission::agent, chat_header(req)};
}

void log_refused(const beast::error_code& ec) {
  server_log()->warn(log::event("rpc: websocket handshake failed", {{"error", ec.message()}}));
}

}  // namespace

asio::awaitable<ServicePtr> accept_upgrade(const std::shared_ptr<Conn>& conn, const IpcTokens& tokens,
                                           const ServicePtr& service) {
  beast::flat_buffer buf;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(16 * 1024);
  auto [rec, rn] = co_await http::async_read(conn->ws.next_layer(), buf, parser, tuple_awaitable);
  if (rec) {
    log_refused(conn->timed_out ? asio::error::timed_out : rec);
    co_return nullptr;
  }
  http::request<http::empty_body> req = parser.release();
  if (websocket::is_upgrade(req)) {
    http::response<http::string_body> refusal{http::status::ok, req.version()};
    const Verdict verdict = check_handshake(req, tokens, refusal);
    if (verdict.admission == Admission::refused) {
      refusal.prepare_payload();
      auto [wec, wn] = co_await http::async_write(conn->ws.next_layer(), refusal, tuple_awaitable);
      beast::error_code ignored;
      conn->ws.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
      log_refused(wec ? wec : beast::error_code(websocket::error::upgrade_declined));
      co_return nullptr;
    }
    conn->apply_settings();
    auto [aec] = co_await conn->ws.async_accept(req, tuple_awaitable);
    if (aec) {
      log_refused(conn->timed_out ? asio::error::timed_out : aec);
      co_return nullptr;
    }
    conn->handshaken = true;
    if (verdict.admission == Admission::app) co_return service;
    // The chat check is on when the agent named its chat.
    const bool scoped = verdict.chat && !verdict.chat->empty();
    co_return std::make_shared<AgentGuard>(verdict.chat, service, scoped);
  }
  // Not an upgrade: the library answers it and reports why.
  auto [aec] = co_await conn->ws.async_accept(req, tuple_awaitable);
  log_refused(aec ? aec : beast::error_code(websocket::error::no_connection_upgrade));
  co_return nullptr;
}


}  // namespace quarn::rpc::internal
