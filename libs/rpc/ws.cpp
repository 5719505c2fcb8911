// The server end of the local RPC WebSocket: the listener and each accepted
// connection's task. The upgrade with its checks is in ws_accept.cpp, the
// socket loop in ws_conn.cpp and the client end in ws_client.cpp and
// ws_upgrade.cpp; Beast sessions in coroutines are costly to compile, so
// they stay apart and no header outside rpc/internal/ includes Beast.
#include "rpc/ws.h"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "base/utf8.h"
#include "rpc/internal/server_log.h"
#include "rpc/internal/ws_upgrade.h"
#include "rpc/server.h"
#include "rt/executor.h"
#include "rt/task.h"
#include "rt/time.h"

namespace quarn::rpc {

namespace asio = boost::asio;
namespace beast = boost::beast;
using internal::accept_upgrade;
using internal::Conn;
using internal::kHandshakeLimit;
using internal::socket_loop;
using internal::tcp;
using internal::tuple_awaitable;

namespace {

using internal::server_log;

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


}  // namespace quarn::rpc
