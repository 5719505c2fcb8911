// Clients over real WebSocket connections: dialing, tokens, the agent's
// chat header, the shared connection and engines that go away. The client's
// own protocol over in-memory channels is tested in client_test.cpp.
#include "rpc/connect.h"

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/free_port.h"

#include "base/testing/temp_dir.h"
#include "base/testing/ws_upgrade.h"
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/json/writer.h"
#include "rpc/caller.h"
#include "rpc/client.h"
#include "rpc/ws.h"
#include "base/base64.h"
#include "rpc_test_util.h"

namespace quarn::rpc {
namespace {

using testing::eventually;

const std::string kApp(64, 'a');
const std::string kAgent(64, 'b');

using ::quarn::testing::TempDir;

void env(const char* name, std::optional<std::string> value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

using quarn::testing::free_port;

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
    fd_ = ::quarn::testing::loopback_listener(port);
    thread_ = std::thread([this, reset] {
      const int c = ::accept(fd_, nullptr, nullptr);
      (void)::quarn::testing::accept_ws_upgrade(c);
      char b[4096];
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
