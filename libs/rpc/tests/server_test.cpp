#include "rpc/server.h"

#include <atomic>
#include <set>

#include <gtest/gtest.h>

#include "base/json/writer.h"

#include "rt/notify.h"
#include "rpc_test_util.h"

namespace quarn::rpc {
namespace {

using testing::eventually;
using testing::parse;

// Sets a flag when the coroutine that holds it unwinds.
struct Unwound {
  std::atomic<bool>* flag;
  ~Unwound() { flag->store(true); }
};

// One connection served over in-process channels, driven from the test thread.
class ConnectionTest : public testing::RuntimeTest {
 protected:
  void start(ServicePtr svc) {
    auto [in_tx, in_rx] = rt::bounded<std::string>(kFrameQueue);
    auto [out_tx, out_rx] = rt::bounded<std::string>(kFrameQueue);
    in_ = std::move(in_tx);
    out_ = std::move(out_rx);
    conn_ = rt::spawn(handle(), serve_connection(std::move(svc), std::move(in_rx), std::move(out_tx)));
  }
  // Ends the connection before the runtime goes, so its calls unwind first.
  void TearDown() override {
    close_incoming();
    if (conn_) (void)conn_.wait();
  }
  void send(std::string text) {
    auto r = run(in_.send(std::move(text)));
    ASSERT_TRUE(r);
  }
  // The next frame the connection writes; empty when none comes in time.
  std::string next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string got;
    eventually(
        [&] {
          auto r = out_.try_recv();
          if (r) got = std::move(*r);
          return r.has_value();
        },
        limit);
    return got;
  }
  // No frame is waiting.
  bool quiet() { return !out_.try_recv().has_value(); }
  void close_incoming() { in_ = TextSender(); }

  TextSender in_;
  TextReceiver out_;
  rt::JoinHandle<void> conn_;
};

boost::asio::awaitable<HandleResult> echo(std::string method, json::Value params) {
  if (method == "Null") co_return RpcReply::value(json::Value(nullptr));
  if (method == "Echo") co_return RpcReply::value(std::move(params));
  co_return std::unexpected(RpcError::unknown_method(method));
}

TEST_F(ConnectionTest, LinesOfOneMessageStartCallsAndBadLinesAreDropped) {
  start(testing::service(echo));
  send("{\"id\":1,\"method\":\"Null\"}\r\n\n  {\"id\":2,\"method\":\"Echo\",\"params\":[2]}  ");
  std::set<std::string> replies{next(), next()};
  EXPECT_EQ(replies, (std::set<std::string>{R"({"id":1,"ok":null})", R"({"id":2,"ok":[2]})"}));

  send("{\"id\":3,\"method\":\"Null\"} junk\n{\"id\":4,\"method\":\"Nope\"}\n{\"id\":5}\n{\"id\":6,\"cancel\":false}");
  EXPECT_EQ(next(), R"({"id":4,"err":"unknown method: Nope"})");
  const auto malformed = log.with("rpc: dropping malformed client frame");
  ASSERT_EQ(malformed.size(), 1u);
  EXPECT_NE(malformed[0].find("trailing characters at line 1 column"), std::string::npos) << malformed[0];
  ASSERT_TRUE(eventually([&] { return log.with("rpc: frame has neither method nor cancel").size() == 2; }));
  EXPECT_EQ(log.with("rpc: frame has neither method nor cancel")[0], "rpc: frame has neither method nor cancel id=5");
  EXPECT_TRUE(quiet());
}

TEST_F(ConnectionTest, StreamsWriteItemsThenDone) {
  start(testing::service([](std::string method, json::Value params) -> boost::asio::awaitable<HandleResult> {
    auto [tx, rx] = rt::unbounded<json::Value>();
    for (const auto& v : params.as_array()) (void)tx.send(v);
    (void)method;
    co_return RpcReply::stream(stream_from(std::move(rx)));
  }));
  send(R"({"id":7,"method":"WatchCheckoutChangeRequest","params":[1,{"a":2}]})");
  EXPECT_EQ(next(), R"({"id":7,"ok":{"stream":true}})");
  EXPECT_EQ(next(), R"({"id":7,"item":1})");
  EXPECT_EQ(next(), R"({"id":7,"item":{"a":2}})");
  EXPECT_EQ(next(), R"({"id":7,"done":true})");
  send(R"({"id":8,"method":"WatchSessions","params":[]})");
  EXPECT_EQ(next(), R"({"id":8,"done":true})");
  send(R"({"id":9,"method":"WatchCheckoutChangeRequest","params":[]})");
  EXPECT_EQ(next(), R"({"id":9,"ok":{"stream":true}})");
  EXPECT_EQ(next(), R"({"id":9,"done":true})");
}

TEST_F(ConnectionTest, CancelAbortsACallAndAStreamWithoutDone) {
  std::atomic<int> calls{0};
  std::atomic<bool> slow_unwound{false};
  rt::UnboundedSender<json::Value> feed;
  std::mutex mu;
  start(testing::service([&](std::string method, json::Value) -> boost::asio::awaitable<HandleResult> {
    ++calls;
    if (method == "Other") co_return RpcReply::value(2);
    if (method == "Slow") {
      Unwound guard{&slow_unwound};
      rt::Notify never;
      co_await never.notified();
      co_return RpcReply::value(1);
    }
    auto [tx, rx] = rt::unbounded<json::Value>();
    {
      std::lock_guard lock(mu);
      feed = tx;
    }
    co_return RpcReply::stream(stream_from(std::move(rx)));
  }));
  send(R"({"id":5,"method":"Slow"})");
  ASSERT_TRUE(eventually([&] { return calls == 1; }));
  send(R"({"id":5,"method":"Slow","cancel":true})");
  ASSERT_TRUE(eventually([&] { return slow_unwound.load(); }));
  EXPECT_EQ(calls, 1) << "a cancel frame never calls its method";
  calls = 0;

  send(R"({"id":6,"method":"WatchSessions"})");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return bool(feed);
  }));
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(feed.send(json::Value(1)));
  }
  EXPECT_EQ(next(), R"({"id":6,"item":1})");
  send(R"({"id":6,"cancel":true})");
  // The stream is dropped with the task, so its feed closes.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return feed.is_closed();
  }));
  send(R"({"id":6,"cancel":true})");  // a second cancel does nothing
  send(R"({"id":1,"method":"Other"})");
  // Only the reply of the later call shows up: no `done` for the cancelled stream.
  auto later = next();
  EXPECT_TRUE(later.starts_with(R"({"id":1,)")) << later;
  EXPECT_TRUE(quiet());
}

TEST_F(ConnectionTest, TerminalLanesKeepOrderAndIgnoreCancels) {
  std::mutex mu;
  std::vector<std::string> order;
  rt::Notify release_first;
  std::atomic<bool> first_waiting{false};
  start(testing::service([&](std::string method, json::Value params) -> boost::asio::awaitable<HandleResult> {
    const std::string tag = json::write(params.as_object().at("tag"));
    if (tag == "\"a\"") {
      first_waiting = true;
      co_await release_first.notified();
    }
    std::lock_guard lock(mu);
    order.push_back(method + ":" + tag);
    co_return RpcReply::value(json::Value(tag));
  }));
  send(R"({"id":1,"method":"WriteTerminal","params":{"terminalId":"t1","tag":"a"}})");
  ASSERT_TRUE(eventually([&] { return first_waiting.load(); }));
  send(R"({"id":2,"method":"ResizeTerminal","params":{"terminalId":"t1","tag":"b"}})");
  send(R"({"id":3,"method":"WriteTerminal","params":{"terminalId":"t2","tag":"c"}})");
  EXPECT_EQ(next(), R"({"id":3,"ok":"\"c\""})") << "another terminal runs beside the slow one";
  send(R"({"id":1,"cancel":true})");
  EXPECT_TRUE(quiet());
  release_first.notify_one();
  std::set<std::string> replies{next(), next()};
  EXPECT_EQ(replies, (std::set<std::string>{R"({"id":1,"ok":"\"a\""})", R"({"id":2,"ok":"\"b\""})"}));
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"WriteTerminal:\"c\"", "WriteTerminal:\"a\"", "ResizeTerminal:\"b\""}));
  EXPECT_EQ(ordered("WriteTerminal", parse(R"({"terminalId":7})")), "");
  EXPECT_EQ(ordered("ResizeTerminal", parse("null")), "");
  EXPECT_EQ(ordered("ReadTerminal", parse(R"({"terminalId":"t"})")), std::nullopt);
}

TEST_F(ConnectionTest, EndOfIncomingAbortsRunningCalls) {
  std::atomic<bool> unwound{false};
  std::atomic<bool> started{false};
  start(testing::service([&](std::string, json::Value) -> boost::asio::awaitable<HandleResult> {
    Unwound guard{&unwound};
    started = true;
    rt::Notify never;
    co_await never.notified();
    co_return RpcReply::value(1);
  }));
  send(R"({"id":1,"method":"Slow"})");
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  close_incoming();
  ASSERT_TRUE(conn_.wait());
  EXPECT_TRUE(eventually([&] { return unwound.load(); }));
}

TEST_F(ConnectionTest, AStalledReaderHoldsAtMost256Frames) {
  start(testing::service([](std::string, json::Value) -> boost::asio::awaitable<HandleResult> {
    auto [tx, rx] = rt::unbounded<json::Value>();
    for (int i = 0; i < 1000; ++i) (void)tx.send(json::Value(i));
    co_return RpcReply::stream(stream_from(std::move(rx)));
  }));
  send(R"({"id":1,"method":"WatchSessions"})");
  ASSERT_TRUE(eventually([&] { return out_.size() == kFrameQueue; }));
  EXPECT_EQ(out_.size(), kFrameQueue);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(next(), R"({"id":1,"item":)" + std::to_string(i) + "}");
  EXPECT_EQ(next(), R"({"id":1,"done":true})");
}

}  // namespace
}  // namespace quarn::rpc
