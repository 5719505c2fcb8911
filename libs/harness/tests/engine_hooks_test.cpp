// Thread starts and callbacks the engine hands to others.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <latch>

#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log/logger.h"
#include "harness/engine_hooks.h"

namespace quarn::harness {
namespace {

TEST(EngineHooksTest, TheReaperStartsOnceHoweverOftenItIsAsked) {
  std::atomic<int> spawned{0};
  std::latch ran(1);
  std::string name;
  ReaperStart start([&] { ran.count_down(); });
  auto spawner = [&](std::string_view n, std::function<void()> body) {
    ++spawned;
    name = n;
    return spawn_detached_thread(n, std::move(body));
  };
  std::thread other([&] { start.start(spawner); });
  start.start(spawner);
  other.join();
  start.start(spawner);
  ran.wait();
  EXPECT_EQ(spawned.load(), 1);
  EXPECT_EQ(name, "workspace-search-reaper");
}

TEST(EngineHooksTest, AFailedReaperStartOnlyWarns) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  auto lg = log::logger("quarn_harness::engine_hooks");
  lg->sinks().push_back(sink);
  ReaperStart start([] { ADD_FAILURE() << "no thread may run"; });
  start.start([](std::string_view, std::function<void()>) { return std::make_error_code(std::errc::resource_unavailable_try_again); });
  start.start();  // already used: nothing happens
  lg->sinks().pop_back();
  const auto logged = sink->last_formatted();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("workspace search reaper did not start error="), std::string::npos) << logged[0];
}

TEST(EngineHooksTest, PluginFolderEventsBecomeKicks) {
  using E = FsEvent;
  auto [tx, rx] = rt::unbounded<Kick>();
  auto callback = plugin_folder_callback(tx);
  const std::vector<std::filesystem::path> paths = {"/p/a.luau", "/p/b"};
  struct Case {
    const char* name;
    E event;
    std::optional<Kick> kick;
  };
  const Case cases[] = {
      {"read access", {E::Kind::Access, E::AccessKind::Read, E::AccessMode::Any, paths, false}, std::nullopt},
      {"open for writing", {E::Kind::Access, E::AccessKind::Open, E::AccessMode::Write, paths, false}, std::nullopt},
      {"close after reading", {E::Kind::Access, E::AccessKind::Close, E::AccessMode::Read, paths, false}, std::nullopt},
      {"close after writing", {E::Kind::Access, E::AccessKind::Close, E::AccessMode::Write, paths, false}, Kick{paths}},
      {"create", {E::Kind::Create, {}, {}, paths, false}, Kick{paths}},
      {"modify", {E::Kind::Modify, {}, {}, paths, false}, Kick{paths}},
      {"remove", {E::Kind::Remove, {}, {}, paths, false}, Kick{paths}},
      {"any", {E::Kind::Any, {}, {}, paths, false}, Kick{paths}},
      {"rescan with paths", {E::Kind::Other, {}, {}, paths, true}, Kick{std::nullopt}},
      {"no paths", {E::Kind::Modify, {}, {}, {}, false}, Kick{std::nullopt}},
  };
  for (const auto& c : cases) {
    callback(c.event);
    auto got = rx.try_recv();
    if (c.kick) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, *c.kick) << c.name;
    } else {
      EXPECT_FALSE(got.has_value()) << c.name;
    }
  }
  // After the registry stopped, events are discarded silently.
  { auto gone = std::move(rx); }
  callback(cases[4].event);
}

TEST(EngineHooksTest, NewSessionStepMakesTheChildLeadASession) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int err = new_session_step();
    _exit(err == 0 && ::getsid(0) == ::getpid() && ::getpgid(0) == ::getpid() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // A process group leader cannot start a new session: the errno comes back.
  const pid_t leader = ::fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    ::setpgid(0, 0);
    _exit(new_session_step() == EPERM ? 0 : 1);
  }
  ASSERT_EQ(::waitpid(leader, &status, 0), leader);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(EngineHooksTest, RelayStageMarkerOnlyOnCloudMachinesAndKeepsTheFirstTime) {
  std::int64_t now = 1000;
  auto trace = std::make_shared<WakeTrace>([&] { return now; });
  EXPECT_FALSE(relay_stage_marker("macos", trace).has_value());
  auto marker = relay_stage_marker("cloud", trace);
  ASSERT_TRUE(marker.has_value());
  (*marker)();
  EXPECT_FALSE(trace->stage_time(WakeTrace::kRelayStage).has_value()) << "the trace is off";
  trace->set_enabled(true);
  (*marker)();
  now = 2000;
  (*marker)();
  EXPECT_EQ(trace->stage_time(WakeTrace::kRelayStage), 1000);
}

TEST(EngineHooksTest, NudgeCallbackPassesTheHostStateAndAnswers) {
  struct Host {
    std::vector<std::string> nudged;
  };
  auto host = std::make_shared<Host>();
  std::weak_ptr<Host> seen = host;
  NudgeCallback<Host> callback(host, [](Host& h, std::string_view id) {
    h.nudged.emplace_back(id);
    return id != "refused";
  });
  host.reset();
  EXPECT_TRUE(callback("*"));
  EXPECT_FALSE(callback("refused"));
  EXPECT_EQ(seen.lock()->nudged, (std::vector<std::string>{"*", "refused"}));
  EXPECT_TRUE(std::move(callback).call_once("doc-1"));
  EXPECT_TRUE(seen.expired()) << "the one-shot form lets go of the host state";
}

}  // namespace
}  // namespace quarn::harness
