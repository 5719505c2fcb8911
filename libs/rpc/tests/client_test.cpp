#include "rpc/client.h"

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/writer.h"
#include "rpc/caller.h"
#include "rpc/frame.h"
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

}  // namespace
}  // namespace quarn::rpc
