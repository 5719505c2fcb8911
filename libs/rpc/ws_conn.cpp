// The socket loop of every local RPC WebSocket, server and client end alike.
#include "rpc/internal/ws_conn.h"

#include <algorithm>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "rt/channel.h"
#include "rt/select.h"

namespace quarn::rpc::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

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

}  // namespace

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

}  // namespace quarn::rpc::internal
