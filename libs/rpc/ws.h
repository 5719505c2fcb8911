// The local RPC endpoint: a WebSocket listener on the loopback interface.
//
// Every accepted connection must complete its upgrade within 5 seconds.
// The upgrade is refused with 403 when it carries an Origin header and with
// 401 unless its Authorization header presents the app or the agent token.
// App-token connections are served by the service itself; agent-token
// connections through an AgentGuard whose chat comes from the
// `x-mirravel-light-chat` header (checked against the calls' "chatId" when
// the header names a chat). Each connection pumps WebSocket text messages
// to and from `serve_connection` (rpc/server.h) through two channels of 256
// texts; texts over 1 MiB leave as 1 MiB fragments.
//
//   auto listener = rpc::Listener::bind(rt, 27754);            // 127.0.0.1
//   rt::spawn(rt, rpc::serve_ws_listener_scoped(std::move(*listener), tokens, service));
//
// All WebSocket code lives in ws.cpp; this header carries none of it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "rpc/ipc_auth.h"
#include "rpc/service.h"
#include "rt/runtime.h"

namespace quarn::rpc {

// A bound TCP listener on 127.0.0.1. Move-only; one owner.
class Listener {
 public:
  // Binds 127.0.0.1:`port` (0 picks a free port); the error's text when it cannot.
  [[nodiscard]] static std::expected<Listener, std::string> bind(const rt::Handle& rt, std::uint16_t port);
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  std::uint16_t port() const;

  struct Impl;

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend boost::asio::awaitable<void> serve_ws_listener_scoped(Listener, IpcTokens, ServicePtr);
};

// Accepts connections until its task is aborted; each connection runs as a
// detached task of its own.
boost::asio::awaitable<void> serve_ws_listener_scoped(Listener listener, IpcTokens tokens, ServicePtr service);

// Limits shared by both ends of a local RPC WebSocket.
inline constexpr std::size_t kMaxMessage = 512u * 1024 * 1024;
inline constexpr std::size_t kFragment = 1024 * 1024;
inline constexpr std::size_t kWriteBuffer = 128 * 1024;

}  // namespace quarn::rpc
