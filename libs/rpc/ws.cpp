// Every WebSocket and HTTP session of the RPC core: the listener, the
// server handshake with its checks, the socket loop and its framing. Kept in
// one translation unit because Beast sessions in coroutines are costly to
// compile; everything else talks to the plain interfaces of ws.h and
// client.h.
#include "rpc/ws.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "base/utf8.h"
#include "rpc/connect.h"
#include "rpc/guards.h"
#include "rpc/server.h"
#include "rt/executor.h"
#include "rt/notify.h"
#include "rt/oneshot.h"
#include "rt/select.h"
#include "rt/task.h"
#include "rt/time.h"

namespace quarn::rpc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using WsStream = websocket::stream<tcp::socket>;

namespace {

constexpr auto kHandshakeLimit = std::chrono::seconds(5);
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

const std::shared_ptr<spdlog::logger>& server_log() {
  static const auto logger = log::logger("quarn::rpc::server");
  return logger;
}

// One WebSocket with the state of its pending read. Shared with the read's
// completion handler, so it lives until that handler has run.
struct Conn {
  explicit Conn(tcp::socket s) : ws(std::move(s)) {}
  WsStream ws;
  beast::flat_buffer read_buf;
  beast::error_code read_ec;
  rt::Notify read_done;
  bool handshaken = false;
  bool timed_out = false;

  void apply_settings() {
    ws.read_message_max(kMaxMessage);
    ws.write_buffer_bytes(kWriteBuffer);
    ws.auto_fragment(false);
  }
  void close_socket() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  }
};

// Moves an accepted socket onto the executor of the current task, so the
// stream's handlers run on the task's strand and a pending read and a write
// may overlap safely.
asio::awaitable<tcp::socket> rehome(tcp::socket raw) {
  auto exec = co_await asio::this_coro::executor;
  beast::error_code ec;
  tcp::socket sock(exec);
  const auto protocol = raw.local_endpoint(ec).protocol();
  auto fd = raw.release(ec);
  if (!ec) sock.assign(protocol, fd, ec);
  sock.set_option(tcp::no_delay(true), ec);  // a failure is harmless
  co_return sock;
}

// Closes the connection's socket unless its upgrade completed within the
// limit; the close runs on the connection task's own strand.
asio::awaitable<void> handshake_watchdog(std::shared_ptr<Conn> conn, asio::any_io_executor exec) {
  co_await rt::sleep_for(kHandshakeLimit);
  asio::post(exec, [conn] {
    if (conn->handshaken) return;
    conn->timed_out = true;
    server_log()->warn(log::event("rpc: closing an upgrade not completed in time", {{"limit_secs", 5}}));
    conn->close_socket();
  });
}

void start_read(const std::shared_ptr<Conn>& conn) {
  conn->ws.async_read(conn->read_buf, [conn](beast::error_code ec, std::size_t) {
    conn->read_ec = ec;
    conn->read_done.notify_one();
  });
}

// Writes one frame text: one message up to 1 MiB, else 1 MiB fragments.
asio::awaitable<beast::error_code> send_text(WsStream& ws, const std::string& text) {
  ws.text(true);
  if (text.size() <= kFragment) {
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), tuple_awaitable);
    co_return ec;
  }
  for (std::size_t off = 0; off < text.size(); off += kFragment) {
    const std::size_t len = std::min(kFragment, text.size() - off);
    const bool fin = off + len == text.size();
    auto [ec, n] = co_await ws.async_write_some(fin, asio::buffer(text.data() + off, len), tuple_awaitable);
    if (ec) co_return ec;
  }
  co_return beast::error_code{};
}

bool quiet_end(const beast::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::operation_aborted;
}

// Moves texts between the WebSocket and the two channels until either side
// ends; the reason of an abnormal end, or none.
asio::awaitable<std::optional<std::string>> socket_loop(std::shared_ptr<Conn> conn, TextReceiver outgoing,
                                                        TextSender incoming) {
  struct Closer {
    std::shared_ptr<Conn> conn;
    bool keep = false;
    ~Closer() {
      if (!keep) conn->close_socket();
    }
  } closer{conn};

  std::optional<std::string> reason;
  start_read(conn);
  for (;;) {
    auto read = conn->read_done.source();
    auto out = outgoing.recv_source(rt::OnClosed::counts);
    const std::size_t which = co_await rt::select_biased(read, out);
    if (which == 0) {
      if (conn->read_ec) {
        if (!quiet_end(conn->read_ec)) reason = "reading the socket failed: " + conn->read_ec.message();
        break;
      }
      const bool text = conn->ws.got_text();
      std::string payload = text ? beast::buffers_to_string(conn->read_buf.data()) : std::string();
      conn->read_buf.consume(conn->read_buf.size());
      if (text) {
        auto sent = co_await queue_text(incoming, std::move(payload));
        if (!sent) break;
      }
      start_read(conn);
      continue;
    }
    std::optional<std::string> text = out.take();
    if (!text) {
      // Every sender is gone: say goodbye without waiting for the answer.
      closer.keep = true;
      conn->ws.async_close(websocket::close_reason{}, [conn](beast::error_code) { conn->close_socket(); });
      break;
    }
    const beast::error_code ec = co_await send_text(conn->ws, *text);
    if (ec) {
      if (conn->ws.is_open()) {
        reason = "sending to the socket failed: " + ec.message();
        break;
      }
      // The connection ended under the write (a close message, a reset):
      // the pending read tells how.
      conn->close_socket();
      co_await conn->read_done.notified();
      if (!quiet_end(conn->read_ec))
        reason = "reading the socket failed: " + conn->read_ec.message();
      else if (!quiet_end(ec))
        reason = "sending to the socket failed: " + ec.message();
      break;
    }
  }
  co_return reason;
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

// Runs the upgrade of one accepted socket; the service the connection is
// served by, or none when it was refused or failed.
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

asio::awaitable<void> serve_ws_socket(tcp::socket raw, ServicePtr service, std::shared_ptr<const IpcTokens> tokens) {
  auto conn = std::make_shared<Conn>(co_await rehome(std::move(raw)));
  auto exec = co_await asio::this_coro::executor;
  ServicePtr served;
  {
    rt::AbortOnDrop watchdog(rt::spawn(handshake_watchdog(conn, exec)).abort_handle());
    served = co_await accept_upgrade(conn, *tokens, service);
  }
  tokens.reset();
  if (!served) {
    conn->close_socket();
    co_return;
  }
  auto [out_tx, out_rx] = rt::bounded<std::string>(kFrameQueue);
  auto [in_tx, in_rx] = rt::bounded<std::string>(kFrameQueue);
  // The socket loop runs on this task (the stream is bound to its strand);
  // the request loop runs beside it and ends when the incoming queue closes.
  auto requests = rt::spawn(serve_connection(std::move(served), std::move(in_rx), std::move(out_tx)));
  std::optional<std::string> reason = co_await socket_loop(conn, std::move(out_rx), std::move(in_tx));
  if (reason) server_log()->warn(log::event("rpc: lost a viewport connection", {{"reason", *reason}}));
  (void)co_await requests.join();
}

}  // namespace

struct Listener::Impl {
  explicit Impl(asio::any_io_executor exec) : acceptor(std::move(exec)) {}
  tcp::acceptor acceptor;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

std::expected<Listener, std::string> Listener::bind(const rt::Handle& rt, std::uint16_t port) {
  auto impl = std::make_unique<Impl>(rt::io_executor(rt));
  beast::error_code ec;
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  return Listener(std::move(impl));
}

std::uint16_t Listener::port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

asio::awaitable<void> serve_ws_listener_scoped(Listener listener, IpcTokens tokens, ServicePtr service) {
  auto shared = std::make_shared<const IpcTokens>(std::move(tokens));
  tcp::acceptor& acceptor = listener.impl_->acceptor;
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(tuple_awaitable);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) {
      server_log()->warn(log::event("rpc: accept failed", {{"error", ec.message()}}));
      co_await rt::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (server_log()->should_log(spdlog::level::debug)) {
      beast::error_code pec;
      const auto peer = sock.remote_endpoint(pec);
      server_log()->debug(log::event("rpc: connection accepted",
                                     {{"peer", peer.address().to_string() + ":" + std::to_string(peer.port())}}));
    }
    rt::spawn(serve_ws_socket(std::move(sock), service, shared));
  }
}

// ----- client end -----------------------------------------------------------------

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
  conn->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  websocket::response_type res;
  auto [hec] = co_await conn->ws.async_handshake(res, target.host_header, target.path, tuple_awaitable);
  if (hec) {
    if (res.result() == http::status::unauthorized) {
      (void)std::move(done).send(std::unexpected(DialError{DialError::Kind::unauthorized, RpcError::transport("401")}));
    } else if (hec == websocket::error::upgrade_declined) {
      (void)std::move(done).send(std::unexpected(transport_failure(
          "HTTP error: " + std::to_string(res.result_int()) + " " + std::string(res.reason()))));
    } else {
      (void)std::move(done).send(std::unexpected(transport_failure(hec.message())));
    }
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
