#include <signal.h>
#include <sys/types.h>

#include <atomic>

#include "engine/rpc/engine_rpc.h"
#include "engine/rpc/forward.h"
#include "engine/rpc/methods.h"
#include "rpc/caller.h"
#include "rpc_surface_util.h"
#include "rt/process.h"
#include "rt/time.h"

namespace quarn::engine::rpc {
namespace {

using namespace std::chrono_literals;
using testing::js;
using testing::RpcSurfaceTest;

// A handler answering which device ran it.
EngineRpc::Handler answer_here() {
  return [](EngineRpc& e, std::string_view, json::Value) -> Async {
    co_return qrpc::RpcReply::value(json::Object{{"ranOn", e.device_id()}});
  };
}

TEST(MethodTable, NamesRoutesAndDeadlines) {
  EXPECT_EQ(methods().size(), 252u);
  std::size_t device = 0, streams = 0;
  for (const MethodInfo& m : methods()) {
    device += is_device_method(m.name) ? 1 : 0;
    streams += is_stream_method(m.name) ? 1 : 0;
  }
  EXPECT_EQ(device, 142u);
  EXPECT_EQ(streams, 12u);

  // Names compare whole and case-sensitively.
  EXPECT_EQ(find_method("watchchats"), nullptr);
  EXPECT_EQ(find_method("WatchChat"), nullptr);
  ASSERT_NE(find_method("WatchChats"), nullptr);
  EXPECT_FALSE(is_device_method("WatchChats"));
  EXPECT_TRUE(is_voice_method("OwnVoiceV2"));
  EXPECT_FALSE(is_voice_method("OwnVoice"));
  EXPECT_FALSE(is_voice_method("ownVoiceV2"));
  EXPECT_TRUE(is_cloud_method("CloudSessions"));
  EXPECT_FALSE(is_cloud_method("CloudSession"));
  EXPECT_TRUE(is_sign_in_method("SignInHeadless"));
  EXPECT_TRUE(is_confirmed_stream_method("WatchWorkspaceGitStatus"));
  EXPECT_FALSE(is_confirmed_stream_method("WatchQueue"));

  const std::pair<std::string_view, int> deadlines[] = {
      {"ApplyHarnessUpdate", 2400}, {"InstallHarness", 900}, {"RunCommand", 630}, {"CheckHarnessUpdates", 240},
      {"CreateWorktree", 120},      {"ListModels", 100},     {"NegotiateVoiceV2", 95}, {"GetAcpAgentSignIn", 90},
      {"PrepareVoiceV2", 65},       {"ListAcpRegistry", 60}, {"ListHarnesses", 30}};
  for (auto [name, seconds] : deadlines) EXPECT_EQ(forward_deadline(name).count(), seconds) << name;
}

TEST_F(RpcSurfaceTest, LocalRoutingAndRefusals) {
  auto e = engine();
  e->set_handler("ListHarnesses", answer_here());
  e->set_handler("WatchChats", answer_here());

  EXPECT_EQ(call(e, "watchchats").error(), "unknown method: watchchats");
  EXPECT_EQ(call(e, "NoSuchMethod").error(), "unknown method: NoSuchMethod");
  // A target that is this device, or no text, runs here; a method outside the
  // device set ignores its target.
  for (std::string_view params : {R"({"targetDeviceId":"d1"})", R"({"targetDeviceId":7})", R"({"targetDeviceId":null})"}) {
    EXPECT_EQ(call(e, "ListHarnesses", params).value(), js(R"({"ranOn":"d1"})")) << params;
  }
  EXPECT_EQ(call(e, "WatchChats", R"({"targetDeviceId":"d2"})").value(), js(R"({"ranOn":"d1"})"));
  // Another device's work without device links.
  EXPECT_EQ(call(e, "ListHarnesses", R"({"targetDeviceId":"d2"})").error(),
            "cannot reach device d2: remote routing unavailable (offline)");
  EXPECT_EQ(call(e, "WatchQueue", R"({"targetDeviceId":"d2"})").error(),
            "cannot reach device d2: remote routing unavailable (offline)");

  // Arms and families whose owners are absent.
  EXPECT_EQ(call(e, "OpenTerminal").error(), "capability error: not built yet: terminals");
  EXPECT_EQ(call(e, "DeviceStats", R"({"targetDeviceId":"d2"})").error(),
            "capability error: not built yet: device statistics");
  EXPECT_EQ(call(e, "AuthStatus").error(), "auth unavailable");
  EXPECT_EQ(call(e, "ListPlugins").error(), "Plugins aren't available here");
  EXPECT_EQ(call(e, "OwnVoiceV2").error(), "capability error: not built yet: voice");
  EXPECT_EQ(call(e, "AddAcpAgent").error(), "capability error: not built yet: ACP agents");
  EXPECT_EQ(call(e, "CloudStatus").error(), "capability error: not built yet: Cloud");

  // Forwarding refusals come before the link is looked for.
  EXPECT_EQ(call(e, "InstallPlugin", R"({"targetDeviceId":"d2","path":"/x"})").error(),
            "bad params: Another device installs a plugin from a link (url), not a file on this one");
}

TEST_F(RpcSurfaceTest, HeadlessCapabilitiesAndInstallGuard) {
  set_desktop_notifications(false);
  auto e = engine();
  EXPECT_EQ(e->capabilities().size(), 15u);
  EXPECT_EQ(e->capabilities().front(), "composer-references-v1");
  EXPECT_EQ(std::ranges::count(e->capabilities(), "desktop-notifications-v1"), 0);
  set_desktop_notifications(true);
  EXPECT_EQ(capability_flags().back(), "desktop-notifications-v1");
  set_desktop_notifications(false);

  const proto::HarnessId codex = *proto::HarnessId::from_slug("codex");
  std::optional<InstallRegistry::Installing> first;
  first.emplace(*e->begin_install(codex));
  EXPECT_EQ(e->begin_install(codex).error().message(), "already installing");
  EXPECT_TRUE(e->begin_install(*proto::HarnessId::from_slug("cursor")).has_value());  // another kind may install
  const rt::CancellationToken token = first->token();
  e->cancel_install(*proto::HarnessId::from_slug("pi"));  // nothing running: nothing happens
  EXPECT_FALSE(token.is_cancelled());
  first.reset();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(e->begin_install(codex).has_value());
}

TEST_F(RpcSurfaceTest, CloudAccountDevicesAndSpaces) {
  auto e = engine();
  proto::Device cloudy;
  cloudy.id = "m1";
  cloudy.capabilities = {"cloud-account"};
  registry->devices = {cloudy};
  proto::Space here, there;
  here.id = "s1";
  here.device_id = "d1";
  there.id = "s2";
  there.device_id = "d2";
  registry->spaces = {here, there};

  EXPECT_TRUE(e->is_cloud_account_device("m1"));
  EXPECT_FALSE(e->is_cloud_account_device("d2"));
  EXPECT_EQ(e->local_space("s1")->id, "s1");
  EXPECT_EQ(e->local_space("s2").error().message(), "Project space belongs to another device");
  EXPECT_EQ(e->local_space("s3").error().message(), "Project space not found");
  registry->broken = true;
  EXPECT_TRUE(e->is_cloud_account_device("cloud"));
  EXPECT_FALSE(e->is_cloud_account_device("m1"));
}

// Two engines: d1 forwards to d2 through in-process links.
class ForwardTest : public RpcSurfaceTest {
 protected:
  void SetUp() override {
    links = std::make_shared<testing::MemoryLinks>(handle());
    here = engine("d1");
    here->set_links(links);
    there = engine("d2");
    links->add("d2", there);
  }
  std::shared_ptr<testing::MemoryLinks> links;
  std::shared_ptr<EngineRpc> here, there;
};

TEST_F(ForwardTest, ValuesAndErrorsComeBackAsTheyAre) {
  there->set_handler("ListHarnesses", answer_here());
  EXPECT_EQ(call(here, "ListHarnesses", R"({"targetDeviceId":"d2"})").value(), js(R"({"ranOn":"d2"})"));
  // The other engine's own refusals keep the link.
  EXPECT_EQ(call(here, "OpenTerminal", R"({"targetDeviceId":"d2"})").error(),
            "capability error: not built yet: terminals");
  EXPECT_EQ(call(here, "ListHarnesses", R"({"targetDeviceId":"d2"})").value(), js(R"({"ranOn":"d2"})"));
  EXPECT_EQ(links->dials.load(), 1);
  EXPECT_EQ(call(here, "ListHarnesses", R"({"targetDeviceId":"d9"})").error(), "no route to d9");
}

TEST_F(ForwardTest, DeadlinesDropTheLinkExceptForAgentUpdates) {
  std::atomic<int> started{0};
  auto hang = [&](EngineRpc&, std::string_view, json::Value) -> Async {
    ++started;
    co_await rt::sleep_for(24h);
    co_return qrpc::RpcReply::value(nullptr);
  };
  there->set_handler("ListHarnesses", hang);
  there->set_handler("ApplyHarnessUpdate", hang);

  auto pending = rt::spawn(handle(), [&]() -> boost::asio::awaitable<std::string> {
    auto c = qrpc::memory_client(here);
    auto r = co_await c.call("ListHarnesses", js(R"({"targetDeviceId":"d2"})"));
    co_return r ? std::string("value") : r.error().message();
  }());
  ASSERT_TRUE(testing::eventually([&] { return started.load() == 1; }));
  ASSERT_TRUE(clock->wait_armed(2));  // the forward deadline and the hanging handler
  clock->advance(29s);
  clock->advance(1s);
  EXPECT_EQ(run(pending.join()).value(), "transport: no reply from device d2 for ListHarnesses within 30s");
  EXPECT_EQ(links->dials.load(), 1);
  // The next call dials again.
  auto again = rt::spawn(handle(), [&]() -> boost::asio::awaitable<void> {
    auto c = qrpc::memory_client(here);
    (void)co_await c.call("ListHarnesses", js(R"({"targetDeviceId":"d2"})"));
  }());
  ASSERT_TRUE(testing::eventually([&] { return links->dials.load() == 2; }));
  again.abort();

  auto update = rt::spawn(handle(), [&]() -> boost::asio::awaitable<std::string> {
    auto c = qrpc::memory_client(here);
    auto r = co_await c.call("ApplyHarnessUpdate", js(R"({"targetDeviceId":"d2"})"));
    co_return r ? std::string("value") : r.error().message();
  }());
  ASSERT_TRUE(testing::eventually([&] { return started.load() == 3; }));
  clock->advance(2400s);
  EXPECT_EQ(run(update.join()).value(), "The update is still running on that device. Its row shows how it ends.");
  EXPECT_EQ(links->dials.load(), 2);  // kept
}

struct RecordedFollowers final : CommandFollowers {
  void show_and_follow(const std::string& chat, const FollowedCommand& c) override {
    std::lock_guard lock(mu);
    seen.emplace_back(chat, c);
  }
  std::mutex mu;
  std::vector<std::pair<std::string, FollowedCommand>> seen;
};

TEST_F(ForwardTest, AnAgentsBackgroundCommandOnAnotherDeviceIsFollowed) {
  auto followers = std::make_shared<RecordedFollowers>();
  here->set_command_followers(followers);
  proto::Device d2;
  d2.id = "d2";
  d2.name = "Studio";
  registry->devices = {d2};
  registry->add_chat("c1", "d1");  // full access: may run commands
  there->set_handler("RunCommand", [](EngineRpc&, std::string_view, json::Value) -> Async {
    co_return qrpc::RpcReply::value(json::Object{{"id", "cmd7"}, {"command", "npm run dev"}});
  });
  auto as_agent = [&](std::string_view params) {
    return run(qrpc::with_caller(qrpc::Caller::agent("c1"), [&]() -> boost::asio::awaitable<bool> {
      auto r = co_await here->handle("RunCommand", js(params));
      co_return r.has_value();
    }()));
  };
  EXPECT_TRUE(as_agent(R"({"targetDeviceId":"d2","command":"npm run dev","background":true})"));
  EXPECT_TRUE(as_agent(R"({"targetDeviceId":"d2","command":"npm run dev","background":false})"));  // not followed
  ASSERT_EQ(followers->seen.size(), 1u);
  EXPECT_EQ(followers->seen[0].first, "c1");
  const FollowedCommand& c = followers->seen[0].second;
  EXPECT_EQ(c.key, "cmd7@d2");
  EXPECT_EQ(c.command, "npm run dev");
  EXPECT_EQ(c.label, "on Studio");
  EXPECT_EQ(c.device_id, "d2");
  // The app's own commands are not followed this way.
  EXPECT_TRUE(call(here, "RunCommand", R"({"targetDeviceId":"d2","background":true})").has_value());
  EXPECT_EQ(followers->seen.size(), 1u);
}

// A stream whose end on the serving side is observable.
class FlaggedStream final : public qrpc::ValueStream {
 public:
  explicit FlaggedStream(std::shared_ptr<std::atomic<bool>> dropped) : dropped_(std::move(dropped)) {}
  ~FlaggedStream() override { dropped_->store(true); }
  boost::asio::awaitable<std::optional<json::Value>> next() override {
    if (!sent_) {
      sent_ = true;
      co_return json::Value("first");
    }
    co_await rt::sleep_for(24h);
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<std::atomic<bool>> dropped_;
  bool sent_ = false;
};

TEST_F(ForwardTest, DroppingAForwardedStreamCancelsItThereButAUnaryCallRunsOn) {
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  there->set_handler("WatchQueue", [dropped](EngineRpc&, std::string_view, json::Value) -> Async {
    co_return qrpc::RpcReply::stream(std::make_unique<FlaggedStream>(dropped));
  });
  auto client = qrpc::memory_client(handle(), here);
  {
    auto sub = run(client.subscribe("WatchQueue", js(R"({"targetDeviceId":"d2"})")));
    ASSERT_TRUE(sub.has_value());
    EXPECT_EQ(run(sub->next()), json::Value("first"));
    EXPECT_FALSE(dropped->load());
  }
  EXPECT_TRUE(testing::eventually([&] { return dropped->load(); }));

  std::atomic<bool> finished{false};
  there->set_handler("ListHarnesses", [&](EngineRpc&, std::string_view, json::Value) -> Async {
    co_await rt::sleep_for(10s);
    finished = true;
    co_return qrpc::RpcReply::value(nullptr);
  });
  auto call_task = rt::spawn(handle(), [&]() -> boost::asio::awaitable<void> {
    (void)co_await client.call("ListHarnesses", js(R"({"targetDeviceId":"d2"})"));
  }());
  ASSERT_TRUE(clock->wait_armed(2));  // the handler's 10 s and the forward's 30 s
  call_task.abort();
  clock->advance(10s);
  EXPECT_TRUE(testing::eventually([&] { return finished.load(); }));
}

TEST_F(RpcSurfaceTest, AnAbandonedRequestKillsTheChildItStartedWithKillOnRelease) {
  auto e = engine();
  std::atomic<pid_t> pid{0};
  e->set_handler("RunCommand", [&](EngineRpc&, std::string_view, json::Value) -> Async {
    auto child = rt::Child::spawn(rt::Handle::current(), rt::Command{.program = "sleep", .args = {"300"}, .stdin_mode = rt::Stdio::null,
                                              .stdout_mode = rt::Stdio::null, .stderr_mode = rt::Stdio::null,
                                              .kill_on_drop = true});
    if (!child) co_return std::unexpected(qrpc::RpcError::plain("spawn failed"));
    pid = child->pid();
    (void)co_await child->wait_exit();
    co_return qrpc::RpcReply::value(nullptr);
  });
  {
    auto client = std::make_optional(qrpc::memory_client(handle(), e));
    auto task = rt::spawn(handle(), [&]() -> boost::asio::awaitable<void> {
      (void)co_await client->call("RunCommand", nullptr);
    }());
    ASSERT_TRUE(testing::eventually([&] { return pid.load() != 0; }));
    task.abort();
    client.reset();  // the connection ends: the server abandons the request
  }
  // The group is gone once the child is reaped.
  EXPECT_TRUE(testing::eventually([&] { return ::kill(-pid.load(), 0) != 0; }));
}

}  // namespace
}  // namespace quarn::engine::rpc
