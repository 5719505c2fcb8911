#include "rpc/client.h"

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/json/writer.h"
#include "rpc/caller.h"
#include "rpc/connect.h"
#include "rpc/frame.h"
#include "rpc/ws.h"
#include "base/base64.h"
#include "rt/notify.h"
#include "rpc_test_util.h"

namespace quarn::rpc {
namespace {

using testing::eventually;
using testing::parse;

// A client whose transport is the test: frames it sends are read from
// `sent`, answers are written to `answers`.
class ClientTest : public testing::RuntimeTest {
 protected:
  void SetUp() override {
    auto [out_tx, out_rx] = rt::bounded<std::string>(kFrameQueue);
    auto [in_tx, in_rx] = rt::bounded<std::string>(kFrameQueue);
    sent = std::move(out_rx);
    answers = std::move(in_tx);
    client = std::make_shared<RpcClient>(handle(), std::move(out_tx), std::move(in_rx));
  }
  // Ends the transport so the reader finishes by itself before the runtime stops.
  void TearDown() override {
    answers = TextSender();
    eventually([&] { return client->is_closed(); });
    client.reset();
  }
  std::string next_sent() {
    std::string got;
    eventually([&] {
      auto r = sent.try_recv();
      if (r) got = std::move(*r);
      return r.has_value();
    });
    return got;
  }
  void answer(std::string text) { ASSERT_TRUE(run(answers.send(std::move(text)))); }
  template <typename T>
  rt::JoinHandle<T> start(boost::asio::awaitable<T> body) {
    return rt::spawn(handle(), std::move(body));
  }

  TextReceiver sent;
  TextSender answers;
  std::shared_ptr<RpcClient> client;
};

boost::asio::awaitable<std::expected<json::Value, RpcError>> call(std::shared_ptr<RpcClient> c, std::string method) {
  co_return co_await c->call(std::move(method), nullptr);
}

boost::asio::awaitable<std::expected<RpcSubscription, RpcError>> subscribe(std::shared_ptr<RpcClient> c,
                                                                          std::string method, bool confirmed = false) {
  if (confirmed) co_return co_await c->subscribe_confirmed(std::move(method), nullptr);
  co_return co_await c->subscribe(std::move(method), nullptr);
}

boost::asio::awaitable<std::vector<std::string>> drain(RpcSubscription sub) {
  std::vector<std::string> out;
  for (;;) {
    auto v = co_await sub.next();
    if (!v) break;
    out.push_back(json::write(*v));
  }
  co_return out;
}

TEST_F(ClientTest, IdsRepliesAndErrors) {
  auto first = start(call(client, "A"));
  EXPECT_EQ(next_sent(), R"({"id":1,"method":"A"})");
  auto sub = run(subscribe(client, "WatchB"));
  ASSERT_TRUE(sub);
  EXPECT_EQ(next_sent(), R"({"id":2,"method":"WatchB"})");
  auto second = start(call(client, "C"));
  EXPECT_EQ(next_sent(), R"({"id":3,"method":"C"})");
  auto third = start(call(client, "D"));
  EXPECT_EQ(next_sent(), R"({"id":4,"method":"D"})");
  auto fourth = start(call(client, "E"));
  EXPECT_EQ(next_sent(), R"({"id":5,"method":"E"})");
  answer("{\"id\":1,\"ok\":null}\r\n\n{\"id\":3,\"done\":true}\nnot a frame\n{\"id\":4,\"err\":\"capability error: x\"}");
  answer(R"({"id":5,"err":"bad params: y"})");
  auto r1 = first.wait();
  ASSERT_TRUE(*r1);
  EXPECT_TRUE((*r1)->is_null());
  auto r3 = second.wait();
  EXPECT_EQ((*r3).error(), RpcError::closed()) << "a done for a call";
  auto r4 = third.wait();
  EXPECT_EQ((*r4).error(), RpcError::capability("x"));
  auto r5 = fourth.wait();
  EXPECT_EQ((*r5).error(), RpcError::plain("bad params: y"));
  EXPECT_EQ((*r5).error().message(), "bad params: y");
  EXPECT_EQ(log.with("rpc: dropping malformed server frame").size(), 1u);
  EXPECT_EQ(client->outstanding(), 1u);
  EXPECT_EQ(wire_error("unknown method: Z"), RpcError::unknown_method("Z"));
  EXPECT_EQ(wire_error("transport: t"), RpcError::plain("transport: t"));
}

TEST_F(ClientTest, EndOfTransportFailsCallsAndEndsStreams) {
  std::vector<rt::JoinHandle<std::expected<json::Value, RpcError>>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(start(call(client, "Slow")));
  ASSERT_TRUE(eventually([&] { return client->outstanding() == 3; }));
  auto s1 = run(subscribe(client, "W1"));
  auto s2 = run(subscribe(client, "W2"));
  ASSERT_TRUE(s1 && s2);
  ASSERT_TRUE(eventually([&] { return client->outstanding() == 5; }));
  answer(R"({"id":4,"item":"kept"})");
  auto d1 = start(drain(std::move(*s1)));
  auto d2 = start(drain(std::move(*s2)));
  EXPECT_FALSE(client->is_closed());
  answers = TextSender();  // the transport ends
  for (auto& c : calls) EXPECT_EQ(c.wait()->error().message(), "connection closed");
  EXPECT_EQ(*d1.wait(), std::vector<std::string>{"\"kept\""});
  EXPECT_TRUE(d2.wait()->empty());
  EXPECT_EQ(client->outstanding(), 0u);
  EXPECT_TRUE(eventually([&] { return client->is_closed(); }));
  EXPECT_EQ(run(call(client, "Late")).error(), RpcError::closed()) << "a request after the end never waits";
}

TEST_F(ClientTest, DroppingASubscriptionCancelsOnlyAnOpenStream) {
  {
    auto sub = run(subscribe(client, "W"));
    ASSERT_TRUE(sub);
    EXPECT_EQ(next_sent(), R"({"id":1,"method":"W"})");
  }
  EXPECT_EQ(next_sent(), R"({"id":1,"cancel":true})");
  {
    auto sub = run(subscribe(client, "W"));
    ASSERT_TRUE(sub);
    EXPECT_EQ(next_sent(), R"({"id":2,"method":"W"})");
    answer(R"({"id":2,"done":true})");
    EXPECT_EQ(run(sub->next()), std::nullopt);
  }
  EXPECT_EQ(client->outstanding(), 0u);
  EXPECT_TRUE(sent.is_empty()) << "no cancel after done";
}

TEST_F(ClientTest, ConfirmedSubscriptions) {
  auto by_item = start(subscribe(client, "W", true));
  EXPECT_EQ(next_sent(), R"({"id":1,"method":"W"})");
  answer(R"({"id":1,"item":1})");
  auto s1 = by_item.wait();
  ASSERT_TRUE(*s1);
  answer(R"({"id":1,"item":2})");
  answer(R"({"id":1,"done":true})");
  EXPECT_EQ(run(drain(std::move(**s1))), (std::vector<std::string>{"1", "2"}));

  auto by_done = start(subscribe(client, "W", true));
  EXPECT_EQ(next_sent(), R"({"id":2,"method":"W"})");
  answer(R"({"id":2,"done":true})");
  auto s2 = by_done.wait();
  ASSERT_TRUE(*s2);
  EXPECT_TRUE(run(drain(std::move(**s2))).empty());

  auto by_ok = start(subscribe(client, "WatchCheckoutChangeRequest", true));
  EXPECT_EQ(next_sent(), R"({"id":3,"method":"WatchCheckoutChangeRequest"})");
  answer(R"({"id":3,"ok":{"stream":true}})");
  auto s3 = by_ok.wait();
  ASSERT_TRUE(*s3);
  answer(R"({"id":3,"item":"x"})");
  EXPECT_EQ(json::write(*run((**s3).next())), "\"x\"");

  auto refused = start(subscribe(client, "W", true));
  EXPECT_EQ(next_sent(), R"({"id":4,"method":"W"})");
  answer(R"({"id":4,"err":"unknown method: W"})");
  EXPECT_EQ(refused.wait()->error(), RpcError::unknown_method("W"));
}

TEST_F(ClientTest, ASubscriberWith256UnreadItemsHoldsBackTheReader) {
  auto sub = run(subscribe(client, "W"));
  ASSERT_TRUE(sub);
  auto reply = start(call(client, "C"));
  ASSERT_TRUE(eventually([&] { return client->outstanding() == 2; }));
  std::string text;
  for (int i = 0; i <= 256; ++i) text += R"({"id":1,"item":)" + std::to_string(i) + "}\n";
  text += R"({"id":2,"ok":"late"})";
  answer(text);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(reply.is_finished()) << "frames after the 257th item wait for the subscriber";
  EXPECT_EQ(json::write(*run(sub->next())), "0");
  auto r = reply.wait();
  ASSERT_TRUE(*r);
  EXPECT_EQ(json::write(**r), "\"late\"");
  for (int i = 1; i <= 256; ++i) ASSERT_EQ(json::write(*run(sub->next())), std::to_string(i));
}

TEST_F(ClientTest, AFullQueueHoldsRequestsWithoutLosingThem) {
  std::vector<rt::JoinHandle<std::expected<json::Value, RpcError>>> calls;
  for (int i = 0; i < 300; ++i) calls.push_back(start(call(client, "M")));
  ASSERT_TRUE(eventually([&] { return sent.size() == 256 && client->outstanding() == 300; }));
  std::set<std::uint64_t> ids;
  for (int i = 0; i < 300; ++i) {
    auto f = read_client_frame(next_sent());
    ASSERT_TRUE(f);
    ids.insert(f->id);
    answer(R"({"id":)" + std::to_string(f->id) + R"(,"ok":)" + std::to_string(f->id) + "}");
  }
  EXPECT_EQ(ids.size(), 300u);
  EXPECT_EQ(*ids.rbegin(), 300u);
  for (auto& c : calls) EXPECT_TRUE(*c.wait());
  // A subscription dropped while the queue is full still gets its cancel out.
  auto sub = run(subscribe(client, "W"));
  ASSERT_TRUE(sub);
  std::vector<rt::JoinHandle<std::expected<json::Value, RpcError>>> more;
  for (int i = 0; i < 300; ++i) more.push_back(start(call(client, "M")));
  ASSERT_TRUE(eventually([&] { return sent.size() == 256; }));
  // Dropped on a runtime thread: the cancel waits in a task of its own.
  run([](RpcSubscription s) -> boost::asio::awaitable<void> {
    (void)s;
    co_return;
  }(std::move(*sub)));
  std::size_t cancels = 0;
  for (int i = 0; i < 302; ++i) cancels += next_sent() == R"({"id":301,"cancel":true})" ? 1 : 0;
  EXPECT_EQ(cancels, 1u);
}

TEST_F(ClientTest, MemoryClientServesInProcess) {
  std::atomic<bool> feed_closed{false};
  auto svc = testing::service([&](std::string method, json::Value params) -> boost::asio::awaitable<HandleResult> {
    if (method != "Watch") co_return RpcReply::value(std::move(params));
    auto [tx, rx] = rt::bounded<json::Value>(4);
    rt::spawn([](rt::Sender<json::Value> tx, std::atomic<bool>& closed) -> boost::asio::awaitable<void> {
      for (int i = 0;; ++i) {
        auto r = co_await tx.send(json::Value(i));
        if (!r) break;
      }
      closed = true;
    }(std::move(tx), feed_closed));
    co_return RpcReply::stream(stream_from(std::move(rx)));
  });
  auto mem = std::make_shared<RpcClient>(memory_client(handle(), svc));
  auto r = run(mem->call("Echo", parse(R"({"a":[1]})")));
  ASSERT_TRUE(r);
  EXPECT_EQ(json::write(*r), R"({"a":[1]})");
  auto sub = run(mem->subscribe("Watch", nullptr));
  ASSERT_TRUE(sub);
  EXPECT_EQ(json::write(*run(sub->next())), "0");
  sub = std::unexpected(RpcError::closed());
  EXPECT_TRUE(eventually([&] { return feed_closed.load(); })) << "the cancel reached the server's stream";
}

// ----- WebSocket connections ---------------------------------------------------

const std::string kApp(64, 'a');
const std::string kAgent(64, 'b');

using ::quarn::testing::TempDir;

void env(const char* name, std::optional<std::string> value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

// A loopback port with nothing listening.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class ConnectTest : public testing::RuntimeTest {
 protected:
  void SetUp() override {
    for (const char* v : {"MIRRAVEL_LIGHT_IPC_TOKEN_FILE", "MIRRAVEL_LIGHT_IPC_TOKEN", "MIRRAVEL_LIGHT_CHAT_ID"})
      ::unsetenv(v);
    std::ofstream(dir.path() / "ipc-token") << kApp << "\n";
    std::ofstream(dir.path() / "ipc-token-agent") << kAgent << "\n";
  }
  void TearDown() override {
    if (server_) {
      server_.abort();
      (void)server_.wait();
    }
    for (const char* v : {"MIRRAVEL_LIGHT_IPC_TOKEN_FILE", "MIRRAVEL_LIGHT_IPC_TOKEN", "MIRRAVEL_LIGHT_CHAT_ID"})
      ::unsetenv(v);
  }
  std::uint16_t serve(std::uint16_t port = 0) {
    auto listener = Listener::bind(handle(), port);
    EXPECT_TRUE(listener);
    const std::uint16_t p = listener->port();
    server_ = rt::spawn(handle(), serve_ws_listener_scoped(std::move(*listener), IpcTokens{kApp, kAgent},
                                                           testing::service([this](std::string m, json::Value)
                                                                                -> boost::asio::awaitable<HandleResult> {
                                                             ++served_;
                                                             if (m == "Close") co_return RpcReply::value(nullptr);
                                                             auto rec = caller().record();
                                                             co_return RpcReply::value(rec ? *rec : json::Value(nullptr));
                                                           })));
    return p;
  }
  std::string who(RpcClient& c) {
    auto r = run(c.call("QueueMessage", nullptr));
    return r ? json::write(*r) : r.error().message();
  }

  TempDir dir;
  rt::JoinHandle<void> server_;
  std::atomic<int> served_{0};
};

TEST_F(ConnectTest, TokenCandidates) {
  const std::uint16_t port = serve();
  const std::string url = "ws://127.0.0.1:" + std::to_string(port);
  env("MIRRAVEL_LIGHT_IPC_TOKEN", "stale");
  auto c = run(connect_ipc(dir.path(), port));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(who(*c), "null");
  EXPECT_TRUE(log.with("rpc: lost the connection").empty());

  std::ofstream(dir.path() / "ipc-token") << "also-stale\n";
  auto refused = run(connect_ipc(dir.path(), port));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "transport: the engine on 127.0.0.1:" + std::to_string(port) +
                                           " rejected this client's IPC token (401) \u2014 it must match " +
                                           (dir.path() / "ipc-token").string() + " of the running engine");
  env("MIRRAVEL_LIGHT_IPC_TOKEN", "bad\x01token");
  EXPECT_EQ(run(connect_ipc(std::nullopt, port)).error().message(),
            "transport: the engine on 127.0.0.1:" + std::to_string(port) +
                " rejected this client's IPC token (401) \u2014 it must match the engine's ipc-token file of the "
                "running engine");
  env("MIRRAVEL_LIGHT_IPC_TOKEN", std::nullopt);
  EXPECT_EQ(run(connect_ipc(std::nullopt, port)).error().message(),
            "transport: " + url + " rejected the IPC token (401 Unauthorized)");

  const std::uint16_t closed_port = free_port();
  env("MIRRAVEL_LIGHT_IPC_TOKEN", "first");
  auto nobody = run(connect_ipc(dir.path(), closed_port));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().kind(), RpcError::Kind::transport);
  EXPECT_EQ(nobody.error().message().find("rejected"), std::string::npos) << nobody.error().message();
}

TEST_F(ConnectTest, AgentConnectionsCarryTheChatHeader) {
  const std::uint16_t port = serve();
  struct Case {
    std::optional<std::string> chat;
    const char* seen;
  } cases[] = {
      {"c1", R"({"agent":true,"chat":"c1"})"},
      {"", R"({"agent":true,"chat":null})"},
      {"a\x01z", R"({"agent":true,"chat":null})"},
      {std::nullopt, R"({"agent":true,"chat":null})"},
  };
  for (const auto& c : cases) {
    env("MIRRAVEL_LIGHT_CHAT_ID", c.chat);
    auto client = run(connect_ipc_agent(dir.path(), port));
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_EQ(who(*client), c.seen);
  }
}

TEST_F(ConnectTest, DialGivesUpAfterFiveSecondsWithoutAnUpgrade) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);  // the kernel accepts; nobody ever answers
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string url = "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto dialing = rt::spawn(handle(), dial(url, kApp));
  ASSERT_TRUE(clock->wait_armed(1));
  clock->advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(dialing.is_finished());
  clock->advance(std::chrono::milliseconds(1));
  auto r = dialing.wait();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().error.message(), "transport: timed out dialing " + url);
  ::close(fd);
}

TEST_F(ConnectTest, SharedConnection) {
  const std::uint16_t port = free_port();
  SharedConnection shared(dir.path(), port);
  auto missing = run(shared.client());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("no Mirravel engine reachable at ws://127.0.0.1:" + std::to_string(port) +
                                          " (transport: "))
      << missing.error();
  EXPECT_TRUE(missing.error().ends_with(") \u2014 is Mirravel running?")) << missing.error();

  serve(port);
  auto first = rt::spawn(handle(), shared.client());
  auto second = rt::spawn(handle(), shared.client());
  auto c1 = first.wait();
  auto c2 = second.wait();
  ASSERT_TRUE(*c1 && *c2);
  EXPECT_EQ(**c1, **c2) << "one connection for both";
  EXPECT_EQ(who(***c1), R"({"agent":true,"chat":null})");

  run(shared.reset());
  auto c3 = run(shared.client());
  ASSERT_TRUE(c3);
  EXPECT_NE(*c3, **c1);

  SharedConnection given(std::make_shared<RpcClient>(memory_client(handle(), testing::service(
      [](std::string, json::Value) -> boost::asio::awaitable<HandleResult> { co_return RpcReply::value(1); }))));
  EXPECT_TRUE(run(given.client()));
  run(given.reset());
  EXPECT_EQ(run(given.client()).error(), "engine connection closed");
}

// An engine stand-in that completes one upgrade by hand and then ends the
// connection: with an orderly close at once, or with a reset after the
// client's first frame.
class ScriptedEngine {
 public:
  explicit ScriptedEngine(bool reset) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this, reset] {
      const int c = ::accept(fd_, nullptr, nullptr);
      std::string req;
      char b[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, b, sizeof b, 0);
        if (n <= 0) break;
        req.append(b, static_cast<std::size_t>(n));
      }
      const std::string tag = "Sec-WebSocket-Key: ";
      const auto at = req.find(tag);
      const std::string key = req.substr(at + tag.size(), req.find("\r\n", at) - at - tag.size());
      const std::string magic = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
      unsigned char digest[SHA_DIGEST_LENGTH];
      ::SHA1(reinterpret_cast<const unsigned char*>(magic.data()), magic.size(), digest);
      const std::string res = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: " +
                              base::base64_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest)) +
                              "\r\n\r\n";
      (void)::send(c, res.data(), res.size(), MSG_NOSIGNAL);
      if (reset) {
        (void)::recv(c, b, sizeof b, 0);  // the client's first frame
        linger l{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      } else {
        // An orderly end: the client sees end of file, and what it sent is
        // read before the socket closes (closing over unread bytes resets).
        ::shutdown(c, SHUT_WR);
        while (::recv(c, b, sizeof b, 0) > 0) {
        }
      }
      ::close(c);
    });
  }
  ~ScriptedEngine() {
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port = 0;

 private:
  int fd_ = -1;
  std::thread thread_;
};

TEST_F(ConnectTest, AnEngineThatClosesOrResetsEndsTheClient) {
  {
    ScriptedEngine engine(false);
    auto c = run(dial("ws://127.0.0.1:" + std::to_string(engine.port), kApp));
    ASSERT_TRUE(c) << c.error().error.message();
    EXPECT_EQ(run(c->call("X", nullptr)).error(), RpcError::closed());
    EXPECT_EQ(c->close_reason(), std::nullopt) << "an orderly end has no reason";
  }
  EXPECT_TRUE(log.with("rpc: lost the connection").empty());
  {
    ScriptedEngine engine(true);
    const std::string url = "ws://127.0.0.1:" + std::to_string(engine.port);
    auto c = run(dial(url, kApp));
    ASSERT_TRUE(c) << c.error().error.message();
    EXPECT_EQ(run(c->call("X", nullptr)).error(), RpcError::closed());
    ASSERT_TRUE(eventually([&] { return c->close_reason().has_value(); }));
    EXPECT_TRUE(c->close_reason()->starts_with("reading the socket failed: ")) << *c->close_reason();
    const auto lost = log.with("rpc: lost the connection");
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_NE(lost[0].find(url), std::string::npos) << lost[0];
    EXPECT_TRUE(c->is_closed());
  }
}

TEST_F(ConnectTest, AnEngineThatGoesAwayFailsCalls) {
  const std::uint16_t port = serve();
  auto c = run(connect_ipc(dir.path(), port));
  ASSERT_TRUE(c);
  EXPECT_EQ(who(*c), "null");
  server_.abort();
  (void)server_.wait();
  // The listener is gone; the open connection is still served.
  EXPECT_EQ(who(*c), "null");
  EXPECT_FALSE(c->is_closed());
}

}  // namespace
}  // namespace quarn::rpc
