// Stand-ins for a WebSocket server written by hand, for tests that need a
// peer which misbehaves after the upgrade: a loopback listener and the
// server's half of the opening handshake.
#pragma once

#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.h"

namespace quarn::testing {

// A socket listening on 127.0.0.1 at a free port, which is stored in `port`.
inline int loopback_listener(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Reads the client's upgrade request on `conn` and answers "101 Switching
// Protocols" with its accept key; false when the connection ended first or
// the request carries no key.
inline bool accept_ws_upgrade(int conn) {
  std::string req;
  char b[4096];
  while (req.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(conn, b, sizeof b, 0);
    if (n <= 0) return false;
    req.append(b, static_cast<std::size_t>(n));
  }
  const std::string tag = "Sec-WebSocket-Key: ";
  const auto at = req.find(tag);
  if (at == std::string::npos) return false;
  const std::string key = req.substr(at + tag.size(), req.find("\r\n", at) - at - tag.size());
  const std::string magic = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(magic.data()), magic.size(), digest);
  const std::string res = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: " +
                          base::base64_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest)) +
                          "\r\n\r\n";
  (void)::send(conn, res.data(), res.size(), MSG_NOSIGNAL);
  return true;
}

}  // namespace quarn::testing
