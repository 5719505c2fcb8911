#include "rpc/access.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/json/writer.h"

#include "rpc/caller.h"
#include "rpc/guards.h"
#include "rpc_test_util.h"

namespace quarn::rpc {
namespace {

using testing::parse;

TEST(Access, ListsAreSortedAndHoldTheirNames) {
  EXPECT_EQ(local_only_methods().size(), 46u);
  EXPECT_EQ(agent_methods().size(), 45u);
  // Lookups use binary search: an unsorted list would hide names.
  EXPECT_TRUE(std::is_sorted(local_only_methods().begin(), local_only_methods().end()));
  EXPECT_TRUE(std::is_sorted(agent_methods().begin(), agent_methods().end()));
  for (auto m : local_only_methods()) EXPECT_TRUE(local_only(m)) << m;
  for (auto m : agent_methods()) EXPECT_TRUE(agent_allowed(m)) << m;
  std::size_t both = 0;
  for (auto m : agent_methods()) both += local_only(m) ? 1 : 0;
  EXPECT_EQ(both, 20u);
}

TEST(Access, NamesCompareWhole) {
  struct Case {
    const char* method;
    bool local;
    bool agent;
  } cases[] = {
      {"StepUp", true, false},     {"stepup", false, false},     {"StepUp ", false, false},
      {"QueueMessage", false, true}, {"DeleteAccount", true, false}, {"ListThemes", true, true},
      {"", false, false},          {"WatchSpaces", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_only(c.method), c.local) << c.method;
    EXPECT_EQ(agent_allowed(c.method), c.agent) << c.method;
  }
}

TEST(Access, ParameterRules) {
  struct Case {
    const char* method;
    const char* params;
    bool peer_refused;
    bool app_forward_only;
  } cases[] = {
      {"InstallPlugin", R"({"path":"/p"})", true, false},
      {"InstallPlugin", R"({"path":null})", false, false},
      {"InstallPlugin", R"({})", false, false},
      {"InstallPlugin", R"(["path"])", false, false},
      {"InstallPlugin", R"({"upload":{"id":"u"}})", false, true},
      {"InstallPlugin", R"({"upload":null})", false, false},
      {"DecidePlugin", R"({"allow":false})", false, false},
      {"DecidePlugin", R"({"allow":true})", false, true},
      {"DecidePlugin", R"({"allow":"false"})", false, true},
      {"DecidePlugin", R"({"allow":0})", false, true},
      {"DecidePlugin", R"({"allow":null})", false, true},
      {"DecidePlugin", R"({})", false, true},
      {"DecidePlugin", R"(null)", false, true},
      {"StagePluginPackage", R"(null)", false, true},
      {"ReviewPlugin", R"({})", false, true},
      {"ListThemes", R"({"path":"/p"})", true, false},
      {"QueueMessage", R"({"path":"/p","upload":1,"allow":false})", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peer_refused(c.method, parse(c.params)), c.peer_refused) << c.method << " " << c.params;
    EXPECT_EQ(app_forward_only(c.method, parse(c.params)), c.app_forward_only) << c.method << " " << c.params;
  }
}

// Records the caller it sees, inside the call and in a task it spawns.
struct Recorder {
  std::mutex mu;
  std::vector<std::pair<std::string, Caller>> calls;
  std::optional<Caller> spawned;

  ServicePtr service() {
    return testing::service([this](std::string method, json::Value) -> boost::asio::awaitable<HandleResult> {
      co_await rt::yield_now();  // the caller survives a suspension
      {
        std::lock_guard lock(mu);
        calls.emplace_back(method, caller());
      }
      auto child = rt::spawn([]() -> boost::asio::awaitable<Caller> { co_return caller(); }());
      auto seen = co_await child.join();
      std::lock_guard lock(mu);
      spawned = *seen;
      co_return RpcReply::value(json::Value(method));
    });
  }
};

class GuardTest : public testing::RuntimeTest {
 protected:
  HandleResult call(const ServicePtr& svc, std::string method, const char* params) {
    return run(svc->handle(std::move(method), parse(params)));
  }
};

TEST_F(GuardTest, AgentGuardRefusesMethodsOutsideItsList) {
  Recorder inner;
  auto guard = std::make_shared<AgentGuard>("c1", inner.service(), false);
  auto r = call(guard, "DeleteAccount", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "DeleteAccount isn't open to agents: only the person can do that, in Mirravel");
  EXPECT_EQ(r.error().kind(), RpcError::Kind::message);
  EXPECT_TRUE(inner.calls.empty());
  EXPECT_EQ(log.with("rpc: refused an agent's call outside its scope").size(), 1u);
}

TEST_F(GuardTest, AgentCallsRunAsTheAgentAndSpawnedTasksAsTheApp) {
  Recorder inner;
  auto guard = agent_service(inner.service(), "A");
  ASSERT_TRUE(call(guard, "QueueMessage", R"({"chatId":"B"})"));
  ASSERT_EQ(inner.calls.size(), 1u);
  EXPECT_EQ(inner.calls[0].second, Caller::agent("A"));
  EXPECT_EQ(inner.spawned, Caller::app());
  EXPECT_EQ(json::write(*inner.calls[0].second.record()), R"({"agent":true,"chat":"A"})");
  EXPECT_EQ(json::write(*Caller::agent(std::nullopt).record()), R"({"agent":true,"chat":null})");
  EXPECT_EQ(json::write(*Caller::peer("d1").record()), R"({"peer":true,"device":"d1"})");
  EXPECT_FALSE(Caller::app().record());
  // Outside any guard the caller is the app.
  EXPECT_EQ(run([]() -> boost::asio::awaitable<Caller> { co_return caller(); }()), Caller::app());
  EXPECT_EQ(caller(), Caller::app());
}

TEST_F(GuardTest, ScopedGuardChecksTheChatOfChatBoundMethods) {
  Recorder inner;
  struct Case {
    std::optional<std::string> chat;
    bool scoped;
    const char* method;
    const char* params;
    bool passes;
  } cases[] = {
      {"A", true, "PublishImage", R"({"chatId":"A"})", true},
      {"A", true, "PublishImage", R"({"chatId":"B"})", false},
      {"A", true, "PublishVisual", R"({})", false},
      {"A", true, "AwaitBackground", R"({"chatId":5})", false},
      {"A", true, "QueueMessage", R"({"chatId":"B"})", true},
      {std::nullopt, true, "PublishImage", R"({"chatId":"A"})", false},
      {std::nullopt, true, "PublishImage", R"({})", true},
      {std::nullopt, true, "PublishImage", R"(null)", true},
      {"A", false, "PublishImage", R"({"chatId":"B"})", true},
  };
  for (const auto& c : cases) {
    auto guard = std::make_shared<AgentGuard>(c.chat, inner.service(), c.scoped);
    auto r = call(guard, c.method, c.params);
    EXPECT_EQ(r.has_value(), c.passes) << c.method << " " << c.params;
    if (!r) {
      EXPECT_EQ(r.error().message(), std::string(c.method) + " acts on the calling chat only");
    }
  }
  EXPECT_EQ(log.with("rpc: refused an agent's call on another chat").size(), 4u);
}

TEST_F(GuardTest, PeerGuardRefusesLocalOnlyAndInstallFromPath) {
  Recorder inner;
  auto guard = std::make_shared<RelayGuard>("dev-2", inner.service());
  auto themes = call(guard, "ListThemes", "{}");
  ASSERT_FALSE(themes);
  EXPECT_EQ(themes.error().message(), "ListThemes is only answered over this device's local IPC");
  auto install = call(guard, "InstallPlugin", R"({"path":"/tmp/p"})");
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error().message(), "InstallPlugin: only this device's own window can do that");
  EXPECT_TRUE(inner.calls.empty());
  ASSERT_TRUE(call(guard, "InstallPlugin", R"({"path":null})"));
  ASSERT_EQ(inner.calls.size(), 1u);
  EXPECT_EQ(inner.calls[0].second, Caller::peer("dev-2"));
}

}  // namespace
}  // namespace quarn::rpc
