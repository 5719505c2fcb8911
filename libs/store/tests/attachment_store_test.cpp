// The attachment store client against a loopback HTTP server that plays the
// edge's store.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <cctype>
#include <functional>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "store/attachment_store.h"
#include "store/curl_http_client.h"

namespace quarn::store {
namespace {

namespace as = attachment_store;
using K = as::PutError::Kind;

struct SeenRequest {
  std::string method;
  std::string path;
  Headers headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    return std::nullopt;
  }
};

struct Reply {
  int status = 200;
  Headers headers;
  std::string body;
};

// A one-connection-at-a-time HTTP/1.1 server on 127.0.0.1 answering every
// request with the current reply.
class LoopbackStore {
 public:
  LoopbackStore() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackStore() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/edge/"; }
  void reply(Reply r) {
    std::lock_guard lock(mu_);
    reply_ = std::move(r);
  }
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      handle(c);
      ::close(c);
    }
  }
  void handle(int c) {
    std::string in;
    char buf[65536];
    std::size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      const auto n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    SeenRequest req;
    std::string head = in.substr(0, head_end);
    std::size_t pos = head.find("\r\n");
    std::string first = head.substr(0, pos);
    req.method = first.substr(0, first.find(' '));
    req.path = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    while (pos != std::string::npos && pos < head.size()) {
      const std::size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        req.headers.emplace_back(line.substr(0, colon), v);
      }
      pos = next;
    }
    std::size_t length = 0;
    if (auto cl = req.header("Content-Length")) length = std::stoul(*cl);
    req.body = in.substr(head_end + 4);
    while (req.body.size() < length) {
      const auto n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    Reply r;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(req);
      r = reply_;
    }
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(r.body.size()) + "\r\n";
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    out += "\r\n" + r.body;
    std::size_t done = 0;
    while (done < out.size()) {
      const auto n = ::write(c, out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  Reply reply_;
  std::vector<SeenRequest> seen_;
};

// Records the time-outs it is asked for, then sends through curl.
class RecordingClient final : public HttpClient {
 public:
  boost::asio::awaitable<std::expected<HttpResponse, TransportError>> send(HttpRequest request,
                                                                           bool read_body) override {
    timeouts.push_back(request.timeout);
    auto pending = inner.send(std::move(request), read_body);
    co_return co_await std::move(pending);
  }
  CurlHttpClient inner{CurlOptions{"quarn-test", false}};
  std::vector<std::chrono::seconds> timeouts;
};

struct Fixture : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2}};
  LoopbackStore server;
  RecordingClient client;
  std::string url = as::blob_url(server.base(), "chat 1", "up/1");

  std::expected<void, as::PutError> put(std::vector<std::uint8_t> bytes,
                                        std::vector<std::pair<std::uint64_t, std::uint64_t>>* progress = nullptr) {
    return rt::block_on(runtime.handle(),
                        as::put(client, url, "tok", std::move(bytes), "up/1", "a.bin",
                                [progress](std::string_view id, std::string_view name, std::uint64_t sent,
                                           std::uint64_t total) {
                                  EXPECT_EQ(id, "up/1");
                                  EXPECT_EQ(name, "a.bin");
                                  if (progress) progress->emplace_back(sent, total);
                                }));
  }
};

TEST(AttachmentStorePure, ChecksumAddressAndStatuses) {
  EXPECT_EQ(as::sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(as::blob_url("https://e.test//", "c1", "u1"), as::blob_url("https://e.test", "c1", "u1"));
  EXPECT_EQ(as::blob_url("https://e.test/", "chat 1", "up/1"), "https://e.test/blob/chat%201/attachments/up%2F1");
  EXPECT_EQ(as::put_timeout(0), std::chrono::seconds(120));
  EXPECT_EQ(as::put_timeout(262'145), std::chrono::seconds(136));
  struct Case {
    std::uint16_t status;
    std::optional<as::PutError> want;
  };
  const Case cases[] = {
      {200, std::nullopt},
      {201, std::nullopt},
      {204, std::nullopt},
      {400, as::PutError{K::Permanent, "the file was refused (HTTP 400)"}},
      {403, as::PutError{K::Permanent, "the file was refused (HTTP 403)"}},
      {411, as::PutError{K::Permanent, "the file was refused (HTTP 411)"}},
      {404, as::PutError{K::NoStore, ""}},
      {405, as::PutError{K::NoStore, ""}},
      {413, as::PutError{K::Permanent, "the file is too large to send to this machine"}},
      {507, as::PutError{K::Permanent,
                         "too many files are waiting for Cloud machines to collect them; retry once one has"}},
      {401, as::PutError{K::Transient, "upload HTTP 401"}},
      {412, as::PutError{K::Transient, "upload HTTP 412"}},
      {429, as::PutError{K::Transient, "upload HTTP 429"}},
      {500, as::PutError{K::Transient, "upload HTTP 500"}},
  };
  for (const auto& c : cases) EXPECT_EQ(as::put_status_error(c.status), c.want) << c.status;
}

TEST_F(Fixture, PutStreamsTwoPiecesWithProgressAndChecksum) {
  std::vector<std::uint8_t> bytes(262'145);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  server.reply({201, {}, ""});
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  auto r = put(bytes, &progress);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{262'144, 262'145}, {262'145, 262'145}}));
  EXPECT_EQ(client.timeouts, (std::vector<std::chrono::seconds>{std::chrono::seconds(136)}));
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].path, "/edge/blob/chat%201/attachments/up%2F1");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].header("Content-Length"), "262145");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(seen[0].header("x-quarn-sha256"), as::sha256_hex(bytes));
  EXPECT_EQ(seen[0].header("User-Agent"), "quarn-test");
  EXPECT_EQ(seen[0].body, std::string(bytes.begin(), bytes.end()));
}

TEST_F(Fixture, PutSizesAndStatuses) {
  auto big = put(std::vector<std::uint8_t>(33'554'433));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), (as::PutError{K::Permanent, "the file is too large to send to this machine"}));
  EXPECT_TRUE(server.seen().empty());
  EXPECT_TRUE(client.timeouts.empty());

  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  server.reply({204, {}, ""});
  ASSERT_TRUE(put({}, &progress).has_value());
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(server.seen().back().header("Content-Length"), "0");
  EXPECT_EQ(client.timeouts.back(), std::chrono::seconds(120));

  const std::pair<int, as::PutError> cases[] = {
      {404, {K::NoStore, ""}},
      {405, {K::NoStore, ""}},
      {411, {K::Permanent, "the file was refused (HTTP 411)"}},
      {412, {K::Transient, "upload HTTP 412"}},
  };
  for (const auto& [status, want] : cases) {
    server.reply({status, {}, "no"});
    auto r = put(std::vector<std::uint8_t>(10, 1));
    ASSERT_FALSE(r.has_value()) << status;
    EXPECT_EQ(r.error(), want);
  }
}

TEST_F(Fixture, GetChecksChecksumAndStatuses) {
  const std::string body = "file body";
  const std::string sum = base::sha256_hex(body);
  auto get = [&] { return rt::block_on(runtime.handle(), as::get(client, url, "tok")); };

  server.reply({200, {{"x-quarn-sha256", sum}}, body});
  auto ok = get();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(**ok, std::vector<std::uint8_t>(body.begin(), body.end()));
  EXPECT_EQ(server.seen().back().method, "GET");
  EXPECT_EQ(client.timeouts.back(), std::chrono::seconds(2700));

  std::string upper = sum;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  server.reply({200, {{"x-quarn-sha256", upper}}, body});
  EXPECT_EQ(get(), std::unexpected(std::string("downloaded bytes don't match their checksum")));

  server.reply({200, {}, "unchecked"});
  EXPECT_EQ(**get(), std::vector<std::uint8_t>({'u', 'n', 'c', 'h', 'e', 'c', 'k', 'e', 'd'}));
  server.reply({404, {}, ""});
  EXPECT_EQ(*get(), std::nullopt);
  server.reply({410, {}, ""});
  EXPECT_EQ(get(), std::unexpected(std::string("download HTTP 410")));
}

TEST_F(Fixture, DeleteAndTransportFailures) {
  auto del = [&](const std::string& u) { return rt::block_on(runtime.handle(), as::delete_file(client, u, "tok")); };
  server.reply({204, {}, ""});
  EXPECT_TRUE(del(url).has_value());
  EXPECT_EQ(server.seen().back().method, "DELETE");
  EXPECT_EQ(client.timeouts.back(), std::chrono::seconds(30));
  server.reply({404, {}, ""});
  EXPECT_EQ(del(url), std::unexpected(std::string("delete HTTP 404")));

  // A port nobody listens on.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  const std::string dead = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/blob/c/attachments/u";
  auto r = rt::block_on(runtime.handle(), as::put(client, dead, "tok", {1, 2, 3}, "u", "f", nullptr));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, K::Transient);
  EXPECT_TRUE(r.error().text.starts_with("upload failed: ")) << r.error().text;
  auto g = rt::block_on(runtime.handle(), as::get(client, dead, "tok"));
  ASSERT_FALSE(g.has_value());
  EXPECT_TRUE(g.error().starts_with("download failed: ")) << g.error();
  EXPECT_TRUE(del(dead).error().starts_with("delete failed: "));
}

}  // namespace
}  // namespace quarn::store
