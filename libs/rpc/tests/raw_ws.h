// A byte-level WebSocket client on plain blocking sockets, for tests that
// look at handshakes and frames exactly as they cross the wire.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quarn::rpc::testing {

struct WsFrame {
  int opcode = -1;  // -1: the connection ended
  bool fin = false;
  std::string payload;
};

class RawSocket {
 public:
  RawSocket() = default;
  explicit RawSocket(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  RawSocket(RawSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}
  RawSocket& operator=(RawSocket&& o) noexcept {
    std::swap(fd_, o.fd_);
    std::swap(buf_, o.buf_);
    return *this;
  }
  ~RawSocket() { close(); }

  bool ok() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes with a reset instead of an orderly end.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Exactly `n` bytes, or nothing when the connection ends first.
  std::optional<std::string> read_exact(std::size_t n) {
    while (buf_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  // Up to and including `delim`.
  std::optional<std::string> read_until(std::string_view delim) {
    for (;;) {
      if (auto p = buf_.find(delim); p != std::string::npos) {
        std::string out = buf_.substr(0, p + delim.size());
        buf_.erase(0, p + delim.size());
        return out;
      }
      if (!fill()) return std::nullopt;
    }
  }
  // True once the peer has closed (reads end), within the receive timeout.
  bool at_end() {
    for (;;) {
      char b[4096];
      const ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

 private:
  bool fill() {
    char b[65536];
    const ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    buf_.append(b, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

struct HttpAnswer {
  int status = 0;
  std::string head;
  std::string body;
};

// A client connection that speaks WebSocket frames by hand.
class RawWs {
 public:
  // Sends an upgrade request with `headers` (each "Name: value") and reads
  // the answer's head (and body, when it gives a length).
  static std::pair<RawWs, HttpAnswer> upgrade(std::uint16_t port, const std::vector<std::string>& headers) {
    RawWs ws;
    ws.sock_ = RawSocket(port);
    HttpAnswer ans;
    std::string req = "GET /any/path HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    req += "\r\n";
    if (!ws.sock_.write(req)) return {std::move(ws), ans};
    auto head = ws.sock_.read_until("\r\n\r\n");
    if (!head) return {std::move(ws), ans};
    ans.head = *head;
    ans.status = std::stoi(head->substr(9, 3));
    const std::string key = "Content-Length: ";
    if (auto p = head->find(key); p != std::string::npos) {
      const std::size_t len = std::stoul(head->substr(p + key.size()));
      if (auto body = ws.sock_.read_exact(len)) ans.body = *body;
    }
    return {std::move(ws), ans};
  }

  RawSocket& socket() { return sock_; }

  bool send_frame(int opcode, std::string_view payload, bool fin = true) {
    std::string f;
    f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    const std::size_t n = payload.size();
    if (n < 126) {
      f.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(n >> 8));
      f.push_back(static_cast<char>(n & 0xff));
    } else {
      f.push_back(static_cast<char>(0x80 | 127));
      for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> s) & 0xff));
    }
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return sock_.write(f);
  }
  bool send_text(std::string_view text) { return send_frame(0x1, text); }

  WsFrame read_frame() {
    WsFrame out;
    auto h = sock_.read_exact(2);
    if (!h) return out;
    const auto b0 = static_cast<unsigned char>((*h)[0]);
    const auto b1 = static_cast<unsigned char>((*h)[1]);
    std::uint64_t len = b1 & 0x7f;
    if (len == 126) {
      auto e = sock_.read_exact(2);
      if (!e) return out;
      len = (static_cast<unsigned char>((*e)[0]) << 8) | static_cast<unsigned char>((*e)[1]);
    } else if (len == 127) {
      auto e = sock_.read_exact(8);
      if (!e) return out;
      len = 0;
      for (char c : *e) len = (len << 8) | static_cast<unsigned char>(c);
    }
    auto body = sock_.read_exact(static_cast<std::size_t>(len));
    if (!body) return out;
    out.opcode = b0 & 0x0f;
    out.fin = (b0 & 0x80) != 0;
    out.payload = std::move(*body);
    return out;
  }
  // The next text message's payload (pings and other control frames skipped).
  std::string read_text() {
    std::string msg;
    for (;;) {
      WsFrame f = read_frame();
      if (f.opcode < 0) return msg;
      if (f.opcode >= 0x8) continue;
      msg += f.payload;
      if (f.fin) return msg;
    }
  }

 private:
  RawSocket sock_;
};

}  // namespace quarn::rpc::testing
