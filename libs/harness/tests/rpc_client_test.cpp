// The JSON-RPC line client against a real child: the scripted fake agent.
#include <gtest/gtest.h>

#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/json/parse.h"
#include "base/json/writer.h"
#include "base/log/logger.h"
#include "harness/rpc_client.h"
#include "harness_test_util.h"
#include "rt/process.h"

#ifndef QUARN_FAKE_JSONRPC_AGENT
#error "the fake agent's path comes from tests/fakes"
#endif

namespace quarn::harness::jsonrpc {
namespace {

using boost::asio::awaitable;
using Kind = Incoming::Kind;

json::Value js(std::string_view text) { return *json::parse_value(text); }

struct Agent {
  rt::Child child;
  RpcClient client;
  rt::Receiver<Incoming> incoming;
};

class RpcClientTest : public testing::RuntimeTest {
 protected:
  testing::TempDir dir;

  // Starts the fake with `script`; "{dir}" in it names the test's folder.
  Agent start(std::string script, Observer observer = {}) {
    for (std::size_t p; (p = script.find("{dir}")) != std::string::npos;) script.replace(p, 5, dir.path().string());
    const auto path = dir.write("script.txt", script);
    rt::Command cmd;
    cmd.program = QUARN_FAKE_JSONRPC_AGENT;
    cmd.args = {path.string()};
    cmd.stderr_mode = rt::Stdio::inherit;
    cmd.kill_on_drop = true;
    auto child = rt::Child::spawn(handle(), cmd);
    if (!child) throw std::runtime_error(child.error().message());
    auto started = RpcClient::for_child(handle(), *child, std::move(observer));
    if (!started) throw std::runtime_error("pipes missing");
    return Agent{std::move(*child), std::move(started->client), std::move(started->incoming)};
  }
};

awaitable<Incoming> next(rt::Receiver<Incoming>& rx) {
  auto msg = co_await rx.recv();
  if (!msg) throw std::runtime_error("incoming queue ended");
  co_return std::move(*msg);
}

std::string error_text(const std::expected<json::Value, HarnessError>& r) {
  return r ? "ok: " + json::write(*r) : r.error().message();
}

TEST_F(RpcClientTest, WritesRequestsNotificationsAndMatchesStringIds) {
  Agent a = start(R"(record {dir}/in.txt
expect initialize
send {"jsonrpc":"2.0","id":$sid,"result":{"ok":true}}
expect second
send {"id":$id}
expect note
exit 0
)");
  run([](Agent* a) -> awaitable<void> {
    auto first = co_await a->client.request(
        "initialize", js(R"({"protocolVersion":2,"clientInfo":{"name":"quarn","version":"0.3.8"}})"));
    EXPECT_EQ(error_text(first), R"(ok: {"ok":true})");
    auto second = co_await a->client.request("second", nullptr);
    EXPECT_EQ(error_text(second), "ok: null");
    (void)co_await a->client.notify("note");
    Incoming end = co_await next(a->incoming);
    EXPECT_EQ(end.kind, Kind::Closed);
  }(&a));
  EXPECT_EQ(dir.read("in.txt"),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":2,"clientInfo":{"name":"quarn","version":"0.3.8"}}})"
            "\n"
            R"({"jsonrpc":"2.0","id":2,"method":"second","params":null})"
            "\n"
            R"({"jsonrpc":"2.0","method":"note"})"
            "\n");
}

TEST_F(RpcClientTest, RequestsFromTheAgentReachTheAdapterAndAnswersEchoTheirIds) {
  Agent a = start(R"(record {dir}/in.txt
expect initialize
send {"jsonrpc":"2.0","id":"perm-1","method":"session/request_permission","params":{"tool":"bash"}}
expect_reply "perm-1"
send {"jsonrpc":"2.0","id":7,"method":"fs/read"}
expect_reply 7
send {"jsonrpc":"2.0","method":"session/update","params":[1]}
send {"jsonrpc":"2.0","id":$id,"result":"done"}
drain
)");
  run([](Agent* a) -> awaitable<void> {
    PendingRequest init = co_await a->client.request_now("initialize", json::Object());
    Incoming perm = co_await next(a->incoming);
    EXPECT_EQ(perm.kind, Kind::Request);
    EXPECT_EQ(perm.method, "session/request_permission");
    EXPECT_EQ(json::write(perm.id), R"("perm-1")");
    EXPECT_EQ(json::write(perm.params), R"({"tool":"bash"})");
    (void)co_await a->client.respond(perm.id, js(R"({"allow":true})"));
    Incoming read = co_await next(a->incoming);
    EXPECT_EQ(read.kind, Kind::Request);
    EXPECT_EQ(json::write(read.id), "7");
    EXPECT_TRUE(read.params.is_null());
    (void)co_await a->client.respond_error(read.id, -32601, "Method not found");
    Incoming update = co_await next(a->incoming);
    EXPECT_EQ(update.kind, Kind::Notification);
    EXPECT_EQ(update.method, "session/update");
    EXPECT_EQ(json::write(update.params), "[1]");
    auto done = co_await std::move(init).wait();
    EXPECT_EQ(error_text(done), R"(ok: "done")");
  }(&a));
  EXPECT_EQ(dir.read("in.txt"),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"
            "\n"
            R"({"jsonrpc":"2.0","id":"perm-1","result":{"allow":true}})"
            "\n"
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}})"
            "\n");
}

TEST_F(RpcClientTest, AChildThatExitsFailsEveryPendingRequest) {
  Agent a = start(R"(expect alpha
expect beta
exit 1
)");
  run([](Agent* a) -> awaitable<void> {
    PendingRequest alpha = co_await a->client.request_now("alpha", json::Object());
    PendingRequest beta = co_await a->client.request_now("beta", json::Object());
    auto ra = co_await std::move(alpha).wait();
    auto rb = co_await std::move(beta).wait();
    EXPECT_EQ(error_text(ra), "harness protocol error: alpha: app-server exited before responding");
    EXPECT_EQ(error_text(rb), "harness protocol error: beta: app-server exited before responding");
    Incoming end = co_await next(a->incoming);
    EXPECT_EQ(end.kind, Kind::Closed);
    EXPECT_TRUE(a->client.is_closed());
    // Refused at once, without writing.
    auto late = co_await a->client.request("gamma", nullptr);
    EXPECT_EQ(error_text(late), "harness protocol error: gamma: app-server exited before responding");
  }(&a));
  auto status = run(a.child.wait_exit());
  EXPECT_EQ(status.code, 1);
}

TEST_F(RpcClientTest, MalformedAndStrayLinesAreSkippedAndTheClientGoesOn) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  auto lg = log::logger("quarn_harness::rpc");
  lg->sinks().push_back(sink);
  const auto old_level = lg->level();
  lg->set_level(spdlog::level::debug);

  Agent a = start(R"(expect alpha
send this is not json {
send [1,2,3]
send "just a string"
send {"jsonrpc":"1.0","id":$id,"result":"wrong version"}
send {"jsonrpc":"2.0","id":999,"result":"unknown id"}
send {"jsonrpc":"2.0","id":$id,"other":1}
send {"jsonrpc":"2.0","id":[1],"result":"unusable id"}
send    
send {"jsonrpc":"2.0","method":"progress","params":{"p":1}}
bytes 7b226a736f6e727063223a22322e30222c226d6574686f64223a22626164ff227d0a
send {"jsonrpc":"2.0","id":$id,"result":1,"error":{"code":5,"message":"both"}}
expect beta
partial {"jsonrpc":"2.0","id":
partial $id,"result"
send :42}
expect gamma
send {"id":$id,"error":null}
partial {"jsonrpc":"2.0","method":"last"}
exit 0
)");
  run([](Agent* a) -> awaitable<void> {
    auto alpha = co_await a->client.request("alpha", nullptr);
    EXPECT_EQ(error_text(alpha), "harness protocol error: alpha: both (code 5)");
    Incoming progress = co_await next(a->incoming);
    EXPECT_EQ(progress.method, "progress");
    // The line with a bad byte parses after replacement: the method keeps U+FFFD.
    Incoming bad = co_await next(a->incoming);
    EXPECT_EQ(bad.method, "bad\xEF\xBF\xBD");
    auto beta = co_await a->client.request("beta", nullptr);
    EXPECT_EQ(error_text(beta), "ok: 42");
    auto gamma = co_await a->client.request("gamma", nullptr);
    EXPECT_EQ(error_text(gamma), "harness protocol error: gamma: null");
    Incoming last = co_await next(a->incoming);
    EXPECT_EQ(last.kind, Kind::Notification);
    EXPECT_EQ(last.method, "last");
    Incoming end = co_await next(a->incoming);
    EXPECT_EQ(end.kind, Kind::Closed);
  }(&a));

  lg->set_level(old_level);
  lg->sinks().pop_back();
  const auto logged = sink->last_formatted();
  std::size_t skipped = 0;
  for (const auto& line : logged) {
    if (line.find("non-JSON stdout line (skipped)") != std::string::npos) ++skipped;
    EXPECT_EQ(line.find("this is not json"), std::string::npos) << "the line itself is never logged";
  }
  EXPECT_EQ(skipped, 1u);
}

TEST_F(RpcClientTest, AFloodOfNotificationsKeepsDrainingWhileARequestWaits) {
  constexpr int kCount = 3000;  // far beyond the 256 entries of the incoming queue
  Agent a = start(R"(expect alpha
flood 3000 {"jsonrpc":"2.0","method":"tick","params":{"n":$n}}
send {"jsonrpc":"2.0","id":$id,"result":"ok"}
drain
)");
  run([](Agent* a, rt::Handle h) -> awaitable<void> {
    auto drainer = rt::spawn(h, [](rt::Receiver<Incoming>* rx) -> awaitable<std::vector<std::int64_t>> {
      std::vector<std::int64_t> seen;
      while (seen.size() < kCount) {
        Incoming msg = co_await next(*rx);
        if (msg.kind != Kind::Notification || msg.method != "tick") throw std::runtime_error("unexpected message");
        seen.push_back(msg.params.at("n").as_int64());
      }
      co_return seen;
    }(&a->incoming));
    auto reply = co_await a->client.request("alpha", nullptr);
    EXPECT_EQ(error_text(reply), R"(ok: "ok")");
    auto seen = co_await drainer.join();
    if (!seen) throw std::runtime_error(seen.error().message());
    EXPECT_EQ(seen->size(), static_cast<std::size_t>(kCount));
    for (std::size_t i = 0; i < seen->size(); ++i) {
      if ((*seen)[i] != static_cast<std::int64_t>(i)) {
        ADD_FAILURE() << "notification " << i << " out of order";
        break;
      }
    }
  }(&a, handle()));
}

TEST_F(RpcClientTest, TheSignInLinkLineGoesToTheObserverOnly) {
  auto links = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  Agent a = start(R"(send   Open the following link to authenticate the ACP server: https://acp.test/auth?x=1  
send Open the following link to authenticate the ACP server: 
send {"jsonrpc":"2.0","method":"after"}
drain
)",
                  [links, mu](std::string_view link) {
                    std::lock_guard lock(*mu);
                    links->emplace_back(link);
                  });
  run([](Agent* a) -> awaitable<void> {
    Incoming after = co_await next(a->incoming);
    EXPECT_EQ(after.method, "after");
  }(&a));
  std::lock_guard lock(*mu);
  // The second line is trimmed to 55 bytes, shorter than the prefix: skipped as non-JSON.
  EXPECT_EQ(*links, (std::vector<std::string>{"https://acp.test/auth?x=1"}));
}

TEST_F(RpcClientTest, RealtimeNotificationsGoOnlyToTheVoiceRouter) {
  Agent a = start(R"(expect go
flood 33 {"jsonrpc":"2.0","method":"thread/realtime/audio","params":{"n":$n}}
send {"jsonrpc":"2.0","method":"account/updated","params":{"plan":"pro"}}
send {"jsonrpc":"2.0","method":"marker"}
drain
)");
  auto hooks = std::make_shared<std::atomic<int>>(0);
  VoiceSubscription sub = a.client.subscribe_voice([hooks] { ++*hooks; });
  run([](Agent* a) -> awaitable<void> {
    (void)co_await a->client.notify("go", json::Object());
    Incoming account = co_await next(a->incoming);
    EXPECT_EQ(account.method, "account/updated");
    EXPECT_EQ(json::write(account.params), R"({"plan":"pro"})");
    Incoming marker = co_await next(a->incoming);
    EXPECT_EQ(marker.method, "marker");
  }(&a));
  EXPECT_TRUE(sub.closed->load());
  // One for the 33rd audio notification, one for the account update.
  EXPECT_EQ(hooks->load(), 2);
  for (std::int64_t n = 0; n < 32; ++n) {
    auto msg = sub.messages.try_recv();
    ASSERT_TRUE(msg.has_value()) << n;
    EXPECT_EQ(msg->method, "thread/realtime/audio");
    EXPECT_EQ(msg->params.at("n").as_int64(), n);
  }
  EXPECT_FALSE(sub.messages.try_recv().has_value());
}

TEST_F(RpcClientTest, UnsubscribingAReplacedRouterLeavesTheNewerOne) {
  Agent a = start(R"(expect go
send {"jsonrpc":"2.0","method":"thread/realtime/started","params":{}}
send {"jsonrpc":"2.0","method":"marker"}
expect go2
send {"jsonrpc":"2.0","method":"thread/realtime/started","params":{}}
send {"jsonrpc":"2.0","method":"marker"}
drain
)");
  VoiceSubscription first = a.client.subscribe_voice({});
  VoiceSubscription second = a.client.subscribe_voice({});
  a.client.unsubscribe_voice(first.closed);
  run([](Agent* a, VoiceSubscription* first, VoiceSubscription* second) -> awaitable<void> {
    auto ended = co_await first->messages.recv();
    EXPECT_FALSE(ended.has_value()) << "a replaced router's queue ends";
    (void)co_await a->client.notify("go");
    Incoming marker = co_await next(a->incoming);
    EXPECT_EQ(marker.method, "marker");
    auto routed = second->messages.try_recv();
    EXPECT_TRUE(routed.has_value());
    a->client.unsubscribe_voice(second->closed);
    (void)co_await a->client.notify("go2");
    Incoming started = co_await next(a->incoming);
    EXPECT_EQ(started.method, "thread/realtime/started");
    Incoming marker2 = co_await next(a->incoming);
    EXPECT_EQ(marker2.method, "marker");
  }(&a, &first, &second));
}

TEST_F(RpcClientTest, StopClosesTheChildsInput) {
  Agent a = start(R"(drain
send {"jsonrpc":"2.0","method":"bye"}
)");
  a.client.stop();
  run([](Agent* a) -> awaitable<void> {
    Incoming bye = co_await next(a->incoming);
    EXPECT_EQ(bye.method, "bye");
    Incoming end = co_await next(a->incoming);
    EXPECT_EQ(end.kind, Kind::Closed);
  }(&a));
}

TEST_F(RpcClientTest, ADroppedReplyWaitDoesNotWithdrawTheRequest) {
  Agent a = start(R"(expect alpha
send {"jsonrpc":"2.0","id":$id,"result":"a"}
expect beta
send {"jsonrpc":"2.0","id":$id,"result":"b"}
drain
)");
  run([](Agent* a) -> awaitable<void> {
    { PendingRequest dropped = co_await a->client.request_now("alpha", nullptr); }
    auto beta = co_await a->client.request("beta", nullptr);
    EXPECT_EQ(error_text(beta), R"(ok: "b")");
  }(&a));
}

}  // namespace
}  // namespace quarn::harness::jsonrpc

namespace quarn::harness::jsonrpc {
namespace {

TEST_F(RpcClientTest, AStalledRequestCanBeAbandonedWithoutBlockingOthers) {
  Agent a = start(R"(expect alpha
expect beta
send {"jsonrpc":"2.0","id":$id,"result":"b"}
send {"jsonrpc":"2.0","id":1,"result":"late a"}
send {"jsonrpc":"2.0","method":"marker"}
drain
)");
  run([](Agent* a, rt::Handle h) -> awaitable<void> {
    // The agent never answers alpha in time: the caller's own limit ends the wait.
    auto alpha = co_await rt::timeout(h.clock(), std::chrono::milliseconds(20), a->client.request("alpha", nullptr));
    EXPECT_FALSE(alpha.has_value());
    auto beta = co_await a->client.request("beta", nullptr);
    EXPECT_EQ(error_text(beta), R"(ok: "b")");
    // The late reply to the abandoned request is discarded quietly.
    Incoming marker = co_await next(a->incoming);
    EXPECT_EQ(marker.method, "marker");
    EXPECT_FALSE(a->client.is_closed());
  }(&a, handle()));
}

}  // namespace
}  // namespace quarn::harness::jsonrpc

namespace quarn::harness::jsonrpc {
namespace {

TEST_F(RpcClientTest, AFailedWriteFailsWaitingRequestsAndClosesTheClient) {
  Agent a = start(R"(close_stdin
send {"jsonrpc":"2.0","method":"ready"}
hang
)");
  run([](Agent* a) -> awaitable<void> {
    Incoming ready = co_await next(a->incoming);
    EXPECT_EQ(ready.method, "ready");
    auto alpha = co_await a->client.request("alpha", nullptr);
    EXPECT_EQ(error_text(alpha), "harness protocol error: alpha: app-server stdin closed (" +
                                     std::make_error_code(std::errc::broken_pipe).message() + ")");
    EXPECT_TRUE(a->client.is_closed());
    auto beta = co_await a->client.request("beta", nullptr);
    EXPECT_EQ(error_text(beta), "harness protocol error: beta: app-server exited before responding");
  }(&a));
}

}  // namespace
}  // namespace quarn::harness::jsonrpc

namespace quarn::harness::jsonrpc {
namespace {

// Sends 64 KiB notifications until the client refuses one.
awaitable<void> flood(RpcClient client, std::shared_ptr<std::atomic<int>> sent) {
  const std::string pad(64 * 1024, 'x');
  for (int i = 0; i < 2000; ++i) {
    bool queued = co_await client.notify("pad", json::Value(pad));
    if (!queued) co_return;
    ++*sent;
  }
}

awaitable<void> until_a_sender_waits(RpcClient client) {
  while (client.waiting_senders() == 0) co_await rt::yield_now();
}

TEST_F(RpcClientTest, AChildThatNeverReadsMakesSendersWaitNotTheQueueGrow) {
  Agent a = start("hang\n");
  // A sender fills the queue (and the pipe), then waits for room.
  auto sent = std::make_shared<std::atomic<int>>(0);
  auto first = rt::spawn(handle(), flood(a.client, sent));
  run(until_a_sender_waits(a.client));
  const int queued = sent->load();
  EXPECT_GE(queued, static_cast<int>(RpcClient::kOutgoingCapacity));
  EXPECT_LE(queued, static_cast<int>(RpcClient::kOutgoingCapacity) + 1);
  // Cancelling the waiting sender ends it; nothing more was queued.
  first.abort();
  EXPECT_FALSE(first.wait().has_value());
  EXPECT_EQ(sent->load(), queued);
  EXPECT_EQ(a.client.waiting_senders(), 0u);

  // A request waiting for room, and stop(): the wait ends with a failure.
  auto req = rt::spawn(handle(), [](RpcClient c) -> awaitable<std::expected<json::Value, HarnessError>> {
    co_return co_await c.request("late", nullptr);
  }(a.client));
  run(until_a_sender_waits(a.client));
  a.client.stop();
  auto r = req.wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(error_text(*r), "harness protocol error: late: app-server stdin closed");
}

}  // namespace
}  // namespace quarn::harness::jsonrpc

namespace quarn::harness::jsonrpc {
namespace {

TEST_F(RpcClientTest, AMessageNestedTooDeeplyIsRefusedNotSent) {
  Agent a = start(R"(record {dir}/in.txt
expect after
exit 0
)");
  run([](Agent* a) -> awaitable<void> {
    json::Value deep = json::Array{};
    for (int k = 0; k < json::kMaxDepth + 5; ++k) deep = json::Array{std::move(deep)};
    auto r = co_await a->client.request("deep", deep);
    EXPECT_EQ(error_text(r).rfind("harness protocol error: deep: recursion limit exceeded", 0), 0u) << error_text(r);
    EXPECT_FALSE(co_await a->client.notify("deep", deep));
    EXPECT_TRUE(co_await a->client.notify("after"));
    Incoming end = co_await next(a->incoming);
    EXPECT_EQ(end.kind, Kind::Closed);
  }(&a));
  EXPECT_EQ(dir.read("in.txt"), "{\"jsonrpc\":\"2.0\",\"method\":\"after\"}\n");
}

}  // namespace
}  // namespace quarn::harness::jsonrpc
