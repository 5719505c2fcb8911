#include "rpc/ws.h"

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/writer.h"
#include "rpc/caller.h"
#include "raw_ws.h"
#include "rpc_test_util.h"

namespace quarn::rpc {
namespace {

using testing::eventually;
using testing::HttpAnswer;
using testing::RawWs;

const std::string kApp(64, 'a');
const std::string kAgent(64, 'b');

boost::asio::awaitable<HandleResult> endpoint_service(std::string method, json::Value params) {
  if (method == "Big") {
    // The frame text {"id":N,"ok":"xxx"} is 16 bytes longer than the string for a one-digit id.
    co_return RpcReply::value(json::Value(std::string(params.as_int64() - 16, 'x')));
  }
  if (method == "DeleteAccount" || method == "PublishImage" || method == "QueueMessage" || method == "Who") {
    auto rec = caller().record();
    co_return RpcReply::value(rec ? *rec : json::Value(nullptr));
  }
  co_return RpcReply::value(std::move(params));
}

class WsServerTest : public testing::RuntimeTest {
 protected:
  void SetUp() override {
    auto listener = Listener::bind(handle(), 0);
    ASSERT_TRUE(listener) << listener.error();
    port_ = listener->port();
    server_ = rt::spawn(handle(), serve_ws_listener_scoped(std::move(*listener), IpcTokens{kApp, kAgent},
                                                           testing::service(endpoint_service)));
  }
  void TearDown() override {
    server_.abort();
    (void)server_.wait();
  }

  std::pair<RawWs, HttpAnswer> dial(std::vector<std::string> headers) {
    return RawWs::upgrade(port_, headers);
  }
  RawWs app() {
    auto [ws, ans] = dial({"Authorization: Bearer " + kApp});
    EXPECT_EQ(ans.status, 101);
    return std::move(ws);
  }
  static std::string call(RawWs& ws, std::string_view frame) {
    EXPECT_TRUE(ws.send_text(frame));
    return ws.read_text();
  }

  std::uint16_t port_ = 0;
  rt::JoinHandle<void> server_;
};

TEST_F(WsServerTest, HandshakeChecks) {
  struct Case {
    std::vector<std::string> headers;
    int status;
    const char* body;
  } cases[] = {
      {{"Origin: http://evil.example", "Authorization: Bearer " + kApp}, 403, "origin not allowed on local IPC"},
      {{}, 401, "missing or wrong IPC token (see {data_dir}/ipc-token)"},
      {{"Authorization: Bearer" + kApp}, 401, "missing or wrong IPC token (see {data_dir}/ipc-token)"},
      {{"Authorization: Basic " + kApp}, 401, "missing or wrong IPC token (see {data_dir}/ipc-token)"},
      {{"Authorization: BEARER  " + kApp + "\t"}, 101, ""},
      {{"Authorization: bearer " + kAgent}, 101, ""},
  };
  for (const auto& c : cases) {
    auto [ws, ans] = dial(c.headers);
    EXPECT_EQ(ans.status, c.status) << ans.head;
    EXPECT_EQ(ans.body, c.body);
    if (c.status != 101) {
      EXPECT_TRUE(ws.socket().at_end());
    }
  }
  EXPECT_EQ(log.with("rpc: rejecting handshake carrying an Origin header").size(), 1u);
  const auto refused = log.with("rpc: rejecting IPC handshake without the engine's bearer token");
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_NE(refused[0].find("presented=false"), std::string::npos);
  EXPECT_NE(refused[1].find("presented=true"), std::string::npos);
  EXPECT_NE(refused[2].find("presented=true"), std::string::npos);
  // Logged once the refusal has been written, so possibly after the client read it.
  EXPECT_TRUE(eventually([&] { return log.with("rpc: websocket handshake failed").size() == 4; }));
}

TEST_F(WsServerTest, TokenChoosesTheServiceAndTheChatHeaderScopesAgents) {
  {
    auto [ws, ans] = dial({"Authorization: Bearer " + kApp, "x-mirravel-light-chat: c1"});
    ASSERT_EQ(ans.status, 101);
    EXPECT_EQ(call(ws, R"({"id":1,"method":"Who"})"), R"({"id":1,"ok":null})");
    EXPECT_EQ(call(ws, R"({"id":2,"method":"DeleteAccount"})"), R"({"id":2,"ok":null})");
  }
  {
    auto [ws, ans] = dial({"Authorization: Bearer " + kAgent});
    ASSERT_EQ(ans.status, 101);
    EXPECT_EQ(call(ws, R"({"id":1,"method":"DeleteAccount"})"),
              R"({"id":1,"err":"DeleteAccount isn't open to agents: only the person can do that, in Mirravel"})");
    EXPECT_EQ(call(ws, R"({"id":2,"method":"PublishImage","params":{"chatId":"any"}})"),
              R"({"id":2,"ok":{"agent":true,"chat":null}})");
  }
  {
    auto [ws, ans] = dial({"Authorization: Bearer " + kAgent, "x-mirravel-light-chat: c1"});
    ASSERT_EQ(ans.status, 101);
    EXPECT_EQ(call(ws, R"({"id":1,"method":"PublishImage","params":{"chatId":"c2"}})"),
              R"({"id":1,"err":"PublishImage acts on the calling chat only"})");
    EXPECT_EQ(call(ws, R"({"id":2,"method":"PublishImage","params":{"chatId":"c1"}})"),
              R"({"id":2,"ok":{"agent":true,"chat":"c1"}})");
    EXPECT_EQ(call(ws, R"({"id":3,"method":"QueueMessage","params":{"chatId":"c2"}})"),
              R"({"id":3,"ok":{"agent":true,"chat":"c1"}})");
  }
  {
    auto [ws, ans] = dial({"Authorization: Bearer " + kAgent, "x-mirravel-light-chat: caf\xc3\xa9"});
    ASSERT_EQ(ans.status, 101);
    EXPECT_EQ(call(ws, R"({"id":1,"method":"Who"})"),
              R"({"id":1,"err":"Who isn't open to agents: only the person can do that, in Mirravel"})");
    EXPECT_EQ(call(ws, R"({"id":2,"method":"QueueMessage"})"), R"({"id":2,"ok":{"agent":true,"chat":null}})");
  }
}

TEST_F(WsServerTest, LongTextsLeaveAsOneMiBFragments) {
  auto ws = app();
  for (std::size_t size : {std::size_t(1048576), std::size_t(1048577), std::size_t(3145729)}) {
    ASSERT_TRUE(ws.send_text(R"({"id":1,"method":"Big","params":)" + std::to_string(size) + "}"));
    std::vector<testing::WsFrame> frames;
    do {
      frames.push_back(ws.read_frame());
      ASSERT_GE(frames.back().opcode, 0);
    } while (!frames.back().fin);
    const std::size_t expect = (size + 1048575) / 1048576;
    ASSERT_EQ(frames.size(), expect) << size;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].opcode, i == 0 ? 0x1 : 0x0);
      EXPECT_EQ(frames[i].payload.size(), i + 1 < frames.size() ? 1048576 : size - 1048576 * i);
    }
  }
}

TEST_F(WsServerTest, MessagesAndEndings) {
  {
    auto ws = app();
    ASSERT_TRUE(ws.send_frame(0x2, "binary is ignored"));
    ASSERT_TRUE(ws.send_frame(0x1, "{\"id\":1,\"method\":\"E\",", false));
    ASSERT_TRUE(ws.send_frame(0x0, "\"params\":5}\n{\"id\":2,\"method\":\"E\"}"));
    std::set<std::string> got{ws.read_text(), ws.read_text()};
    EXPECT_EQ(got, (std::set<std::string>{R"({"id":1,"ok":5})", R"({"id":2,"ok":null})"}));
    ASSERT_TRUE(ws.send_frame(0x8, ""));  // a close message ends the connection quietly
    EXPECT_EQ(ws.read_frame().opcode, 0x8);
  }
  {
    auto ws = app();
    EXPECT_EQ(call(ws, R"({"id":1,"method":"E"})"), R"({"id":1,"ok":null})");
    ws.socket().close();
  }
  {
    auto ws = app();
    EXPECT_EQ(call(ws, R"({"id":1,"method":"E"})"), R"({"id":1,"ok":null})");
    ws.socket().reset();
  }
  ASSERT_TRUE(eventually([&] { return log.with("rpc: lost a viewport connection").size() == 1; }));
  EXPECT_NE(log.with("rpc: lost a viewport connection")[0].find("reading the socket failed: "), std::string::npos);
}

TEST_F(WsServerTest, AnUpgradeMustCompleteWithinFiveSeconds) {
  testing::RawSocket slow(port_);
  ASSERT_TRUE(slow.write("GET / HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(clock->wait_armed(1));
  clock->advance(std::chrono::milliseconds(4900));
  auto ws = app();  // others are served meanwhile
  EXPECT_EQ(call(ws, R"({"id":1,"method":"E"})"), R"({"id":1,"ok":null})");
  clock->advance(std::chrono::milliseconds(100));
  EXPECT_TRUE(slow.at_end());
  EXPECT_EQ(log.with("rpc: closing an upgrade not completed in time").size(), 1u);
  // An authenticated connection has no idle limit.
  clock->advance(std::chrono::hours(1));
  EXPECT_EQ(call(ws, R"({"id":2,"method":"E"})"), R"({"id":2,"ok":null})");
}

TEST_F(WsServerTest, HostileClientsDoNotStopOthers) {
  auto good = app();
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::thread caller([&] {
    for (int i = 1; !done; ++i) {
      const std::string id = std::to_string(i);
      if (call(good, R"({"id":)" + id + R"(,"method":"E","params":)" + id + "}") ==
          R"({"id":)" + id + R"(,"ok":)" + id + "}")
        ++answered;
    }
  });
  // A frame header that claims 1 GiB.
  auto [huge, a1] = dial({"Authorization: Bearer " + kApp});
  ASSERT_EQ(a1.status, 101);
  std::string header = "\x81\xff";
  for (int s = 56; s >= 0; s -= 8) header.push_back(static_cast<char>((std::uint64_t(1) << 30 >> s) & 0xff));
  header += "\x01\x02\x03\x04";
  ASSERT_TRUE(huge.socket().write(header));
  // Junk before and after the upgrade.
  testing::RawSocket junk(port_);
  ASSERT_TRUE(junk.write(std::string(4096, '\x07')));
  auto [junk_ws, a2] = dial({"Authorization: Bearer " + kApp});
  ASSERT_EQ(a2.status, 101);
  ASSERT_TRUE(junk_ws.socket().write("\xff\xff\xff\xff not a frame"));
  // An upgrade that never completes, and many connections opened and dropped.
  testing::RawSocket slow(port_);
  ASSERT_TRUE(slow.write("GET / HTTP/1.1\r\n"));
  for (int i = 0; i < 10000; ++i) {
    testing::RawSocket s(port_);
    if (i % 2) (void)s.write("GET / HTTP/1.1\r\n");
  }
  EXPECT_TRUE(huge.socket().at_end());
  EXPECT_TRUE(junk.at_end());
  EXPECT_TRUE(junk_ws.socket().at_end());
  const int before = answered;
  ASSERT_TRUE(eventually([&] { return answered > before + 10; }));
  done = true;
  caller.join();
  EXPECT_GT(answered, 10);
}

}  // namespace
}  // namespace quarn::rpc
