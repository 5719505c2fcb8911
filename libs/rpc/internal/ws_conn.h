// What the WebSocket sources share: one connection's stream with the state
// of its pending read, and the loop that moves texts between it and the two
// frame channels. Included only by the WebSocket sources (ws.cpp,
// ws_client.cpp, ws_conn.cpp); no public header includes Beast.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "rpc/server.h"
#include "rpc/ws.h"
#include "rt/notify.h"

namespace quarn::rpc::internal {

using tcp = boost::asio::ip::tcp;
using WsStream = boost::beast::websocket::stream<tcp::socket>;

// How long the upgrade may take, on either end.
inline constexpr auto kHandshakeLimit = std::chrono::seconds(5);
inline constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);

// One WebSocket with the state of its pending read. Shared with the read's
// completion handler, so it lives until that handler has run.
struct Conn {
  explicit Conn(tcp::socket s) : ws(std::move(s)) {}
  WsStream ws;
  boost::beast::flat_buffer read_buf;
  boost::beast::error_code read_ec;
  rt::Notify read_done;
  bool handshaken = false;
  bool timed_out = false;

  void apply_settings() {
    ws.read_message_max(kMaxMessage);
    ws.write_buffer_bytes(kWriteBuffer);
    ws.auto_fragment(false);
  }
  void close_socket() {
    boost::beast::error_code ignored;
    boost::beast::get_lowest_layer(ws).close(ignored);
  }
};

// Moves texts between the WebSocket and the two channels until either side
// ends; the reason of an abnormal end, or none. Runs on the task whose strand
// the stream is bound to.
boost::asio::awaitable<std::optional<std::string>> socket_loop(std::shared_ptr<Conn> conn, TextReceiver outgoing,
                                                               TextSender incoming);

}  // namespace quarn::rpc::internal
