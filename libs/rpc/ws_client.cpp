// The client end of the local RPC WebSocket: `dial` (rpc/connect.h).
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "base/utf8.h"
#include "rpc/connect.h"
#include "rpc/internal/ws_upgrade.h"
#include "rt/executor.h"
#include "rt/oneshot.h"
#include "rt/task.h"
#include "rt/time.h"

namespace quarn::rpc {

namespace asio = boost::asio;
namespace beast = boost::beast;
using internal::client_handshake;
using internal::Conn;
using internal::kHandshakeLimit;
using internal::socket_loop;
using internal::tcp;
using internal::tuple_awaitable;

namespace {

const std::shared_ptr<spdlog::logger>& client_log() {
  static const auto logger = log::logger("quarn::rpc::client");
  return logger;
}

// What an HTTP header value may hold: visible bytes, tab, and bytes above ASCII.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 32 && c != 127))) return false;
  return true;
}

struct WsTarget {
  std::string host;
  std::string port;
  std::string host_header;
  std::string path;
};

std::expected<WsTarget, std::string> parse_ws_url(std::string_view url) {
  if (!url.starts_with("ws://")) return std::unexpected("URL error: unsupported URL scheme in " + std::string(url));
  std::string_view rest = url.substr(5);
  const std::size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  WsTarget t;
  t.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (!t.path.empty() && t.path[0] != '/') t.path.insert(t.path.begin(), '/');
  if (authority.empty()) return std::unexpected(std::string("URL error: no host name in the URL"));
  t.host_header = std::string(authority);
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    t.host = std::string(authority.substr(0, colon));
    t.port = std::string(authority.substr(colon + 1));
  } else {
    t.host = std::string(authority);
    t.port = "80";
  }
  if (t.host.size() > 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  if (t.host.empty() || t.port.empty()) return std::unexpected("URL error: bad host or port in " + std::string(url));
  return t;
}

using Handshake = std::expected<void, DialError>;

DialError transport_failure(std::string text) { return DialError{DialError::Kind::rpc, RpcError::transport(std::move(text))}; }

// Lets `dial` give up on a connection attempt that its task is still making.
struct DialAttempt {
  std::mutex mu;
  bool abandoned = false;
  std::shared_ptr<Conn> conn;
  asio::any_io_executor exec;

  // Registers the attempt's socket; false when dial already gave up.
  bool attach(std::shared_ptr<Conn> c, asio::any_io_executor e) {
    std::lock_guard lock(mu);
    if (abandoned) return false;
    conn = std::move(c);
    exec = std::move(e);
    return true;
  }
  bool is_abandoned() {
    std::lock_guard lock(mu);
    return abandoned;
  }
  void abandon() {
    std::lock_guard lock(mu);
    abandoned = true;
    if (conn) asio::post(exec, [c = conn] { c->close_socket(); });
  }
};

asio::awaitable<void> client_connection(WsTarget target, std::vector<std::pair<std::string, std::string>> headers,
                                        std::shared_ptr<DialAttempt> attempt, rt::OneshotSender<Handshake> done,
                                        TextReceiver out_rx, TextSender in_tx, std::string url,
                                        std::shared_ptr<CloseReason> reason) {
  auto exec = co_await asio::this_coro::executor;
  auto conn = std::make_shared<Conn>(tcp::socket(exec));
  if (!attempt->attach(conn, exec)) co_return;
  tcp::resolver resolver(exec);
  auto [rec, endpoints] = co_await resolver.async_resolve(target.host, target.port, tuple_awaitable);
  if (rec) {
    (void)std::move(done).send(std::unexpected(transport_failure(rec.message())));
    co_return;
  }
  auto [cec, ep] = co_await asio::async_connect(conn->ws.next_layer(), endpoints, tuple_awaitable);
  if (cec) {
    (void)std::move(done).send(std::unexpected(transport_failure("IO error: " + cec.message())));
    co_return;
  }
  beast::error_code ignored;
  if (attempt->is_abandoned()) {
    conn->close_socket();
    co_return;
  }
  conn->ws.next_layer().set_option(tcp::no_delay(true), ignored);
  conn->apply_settings();
  auto upgrade = client_handshake(conn->ws, target.host_header, target.path, std::move(headers));
  Handshake upgraded = co_await std::move(upgrade);
  if (!upgraded) {
    (void)std::move(done).send(std::unexpected(std::move(upgraded.error())));
    conn->close_socket();
    co_return;
  }
  auto handed = std::move(done).send(Handshake{});
  if (!handed) {  // dial gave up meanwhile
    conn->close_socket();
    co_return;
  }
  std::optional<std::string> why = co_await socket_loop(conn, std::move(out_rx), std::move(in_tx));
  if (why) {
    client_log()->warn(log::event("rpc: lost the connection", {{"reason", *why}, {"url", url}}));
    reason->set(std::move(*why));
  }
}

}  // namespace

asio::awaitable<std::expected<RpcClient, DialError>> dial(std::string url, std::optional<std::string> token) {
  auto target = parse_ws_url(url);
  if (!target) co_return std::unexpected(transport_failure(std::move(target.error())));
  std::vector<std::pair<std::string, std::string>> headers;
  if (token) {
    std::string value = "Bearer " + *token;
    if (!valid_header_value(value)) co_return std::unexpected(DialError{DialError::Kind::bad_token, RpcError::closed()});
    headers.emplace_back("Authorization", std::move(value));
  }
  if (const char* chat = std::getenv("MIRRAVEL_LIGHT_CHAT_ID");
      chat && *chat && base::is_valid_utf8(chat) && valid_header_value(chat))
    headers.emplace_back("x-mirravel-light-chat", chat);

  auto [out_tx, out_rx] = rt::bounded<std::string>(kFrameQueue);
  auto [in_tx, in_rx] = rt::bounded<std::string>(kFrameQueue);
  auto reason = std::make_shared<CloseReason>();
  auto attempt = std::make_shared<DialAttempt>();
  auto [done_tx, done_rx] = rt::oneshot<Handshake>();
  const rt::Handle rt = rt::Handle::current();
  rt::spawn(rt, client_connection(std::move(*target), std::move(headers), attempt, std::move(done_tx),
                                  std::move(out_rx), std::move(in_tx), url, reason));
  auto outcome = co_await rt::timeout(kHandshakeLimit, done_rx.recv());
  if (!outcome) {
    attempt->abandon();
    co_return std::unexpected(transport_failure("timed out dialing " + url));
  }
  if (!*outcome) co_return std::unexpected(transport_failure("the connection attempt ended"));
  if (!**outcome) co_return std::unexpected(std::move((**outcome).error()));
  co_return RpcClient(rt, std::move(out_tx), std::move(in_rx), std::move(reason));
}

}  // namespace quarn::rpc
