// The engine configuration and the bodies of `status` and `sync`.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json/parse.h"
#include "base/testing/temp_dir.h"
#include "base/testing/ws_upgrade.h"
#include "cli/env.h"
#include "quarn/auth_cli.h"
#include "quarn/engine_config.h"
#include "quarn/ipc_cli.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/task.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarn::app {
namespace {

using namespace std::chrono_literals;

using Kind = proto::HarnessId::Kind;

TEST(EngineConfig, DefaultsAndHarnessWords) {
  cli::FakeEnvironment env{{"HOME", "/home/u"}};
  const EngineConfig c = engine_config_from_env(env);
  EXPECT_EQ(c.harness, proto::HarnessId(Kind::ClaudeCode));
  EXPECT_EQ(c.ipc_port, 27754);
  EXPECT_EQ(c.edge_token, std::nullopt);
  EXPECT_EQ(c.org_id, std::nullopt);
  EXPECT_EQ(c.workos_client_id, cli::env::builtin_workos_client_id());
  EXPECT_EQ(c.data_dir, "/home/u/.mirravel-light");
  EXPECT_EQ(c, engine_config_from_env(env));

  const std::pair<std::string_view, Kind> words[] = {
      {" codex ", Kind::Codex}, {"mock", Kind::Mock},          {"Codex", Kind::ClaudeCode},
      {"opencode", Kind::ClaudeCode}, {"claude-code", Kind::ClaudeCode}, {"muse", Kind::Muse}};
  for (auto [word, kind] : words) {
    cli::FakeEnvironment e{{"HOME", "/h"}, {"MIRRAVEL_LIGHT_HARNESS", std::string(word)}};
    EXPECT_EQ(harness_from_env(e), proto::HarnessId(kind)) << word;
  }

  cli::FakeEnvironment empty_token{{"HOME", "/h"}, {"MIRRAVEL_LIGHT_EDGE_TOKEN", ""}};
  const EngineConfig t = engine_config_from_env(empty_token);
  EXPECT_EQ(t.edge_token, "");
  EXPECT_EQ(t.workos_client_id, std::nullopt);
}

TEST(IpcCli, AgeTexts) {
  const std::tuple<std::int64_t, std::int64_t, std::string_view> cases[] = {
      {10'000, 0, "never"},           {10'000, -5, "never"},          {10'000, 20'000, "0s ago"},
      {1'000'000, 1'000'000 - 42'500, "42s ago"}, {1'000'000, 1'000'000 - 999, "0s ago"},
      {10'000'000, 10'000'000 - 3'600'000, "1h0m ago"}, {10'000'000, 10'000'000 - 3'599'999, "59m59s ago"},
      {10'000'000, 10'000'000 - 60'000, "1m0s ago"},    {10'000'000, 10'000'000 - 59'999, "59s ago"},
      {10'000'000, 10'000'000 - 3'900'000, "1h5m ago"}, {10'000'000, 10'000'000 - 127'000, "2m7s ago"}};
  for (auto [now, then, text] : cases) EXPECT_EQ(ipc_cli::format_age(now, then), text) << now << " " << then;
}

std::string sync_lines(std::string_view reply) {
  std::ostringstream out;
  ipc_cli::print_sync_status(*json::parse_value(reply), out);
  return out.str();
}

TEST(IpcCli, SyncLines) {
  EXPECT_EQ(sync_lines("[]"), "Device:    ?\nWorkspace: no room (dialing or edge-less)\nChats:     none open\n");
  EXPECT_EQ(
      sync_lines(R"({"deviceId":"d1","nowMs":1000000,"workspace":{"connected":true,"lastPushedMs":996000,)"
                 R"("lastAckMs":875000,"rejoins":1,"probes":3,"fullResyncs":0,"disconnects":1,"rejected":2},)"
                 R"("chats":[{"chat":"3fZk9QaBxyz","room":{"connected":false,"cursor":41,"headSeq":44,)"
                 R"("pendingPushes":3,"rowCount":120,"rowBytes":58400,"rejoins":2,"disconnects":2,"serverResets":1,)"
                 R"("rejected":-1},"state":"offline"},{"chat":"short","room":null,"state":"local"}]})"),
      "Device:    d1\n"
      "Workspace: connected · pushed 4s ago · acked 2m5s ago · rejoins 1 probes 3 resyncs 0 drops 1 REJECTED 2\n"
      "Chat 3fZk9QaB: DISCONNECTED · cursor 41/44 · pending 3 · rows 120 (57KB) · rejoins 2 drops 2 RESETS 1\n"
      "Chat short: no room (dialing or edge-less)\n");
  EXPECT_EQ(sync_lines(R"({"deviceId":"d","chats":"x","workspace":{"rejected":-1,"connected":"yes"}})"),
            "Device:    d\nWorkspace: DISCONNECTED · pushed never · acked never · rejoins 0 probes 0 resyncs 0 drops 0\n"
            "Chats:     none open\n");
}

TEST(AuthCli, AccountLinesAndModes) {
  using auth_cli::AuthState;
  using auth_cli::WorkspaceScope;
  const AuthState out{};
  const AuthState half{AuthState::Kind::needs_organization, "a@b.c", std::nullopt};
  const AuthState in{AuthState::Kind::signed_in, "a@b.c", "org_42"};
  struct Case {
    WorkspaceScope mode;
    AuthState state;
    std::string account, label;
    bool healthy;
  };
  const Case cases[] = {
      {WorkspaceScope::synced, out, "saved session is no longer valid — run `mirravel login`", "synced", false},
      {WorkspaceScope::synced, half, "signed in as a@b.c but no workspace selected — run `mirravel login`", "synced", false},
      {WorkspaceScope::synced, in, "signed in as a@b.c (workspace org_42)", "synced", true},
      {WorkspaceScope::local, out, "signed out (optional in local-only mode)", "local only", true},
      {WorkspaceScope::local, half, "signed in as a@b.c; finish workspace setup to enable sync", "local only", true},
      {WorkspaceScope::local, in, "signed in as a@b.c; sync is ready after restart", "local only", true},
      {WorkspaceScope::development, in, "dev mode (bearer = user id)", "development", true},
  };
  for (const Case& c : cases) {
    const auto s = auth_cli::account_status(c.mode, c.state);
    EXPECT_EQ(s.account, c.account);
    EXPECT_EQ(s.mode, c.label);
    EXPECT_EQ(s.healthy, c.healthy);
  }

  // Synced only for a computer with a saved session and no keep-local marker.
  ::quarn::testing::TempDir dir;
  EngineConfig config;
  config.data_dir = dir.path();
  config.workos_client_id = "client";
  EXPECT_EQ(auth_cli::local_mode(config, true), WorkspaceScope::local);
  std::ofstream(dir.path() / "session.json") << "{}";
  EXPECT_EQ(auth_cli::local_mode(config, true), WorkspaceScope::synced);
  EXPECT_EQ(auth_cli::local_mode(config, false), WorkspaceScope::local);
  std::ofstream(dir.path() / "keep-chats-local") << "";
  EXPECT_EQ(auth_cli::local_mode(config, true), WorkspaceScope::local);
  config.workos_client_id.reset();
  EXPECT_EQ(auth_cli::local_mode(config, true), WorkspaceScope::development);
}

// An engine stuck on 127.0.0.1: it completes one WebSocket upgrade, then
// reads what the client sends and never answers.
class StuckEngine {
 public:
  StuckEngine() {
    listener_ = ::quarn::testing::loopback_listener(port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StuckEngine() {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
      if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    }
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(listener_);
  }
  // Waits (bounded) until the client sent something after the upgrade.
  bool asked() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return received_ > 0; });
  }
  std::uint16_t port = 0;

 private:
  void serve() {
    const int c = ::accept(listener_, nullptr, nullptr);
    if (c < 0) return;
    {
      std::lock_guard lock(mu_);
      conn_ = c;
      if (ending_) ::shutdown(c, SHUT_RDWR);
    }
    if (!::quarn::testing::accept_ws_upgrade(c)) return;
    char b[4096];
    for (;;) {
      const ssize_t n = ::recv(c, b, sizeof b, 0);
      if (n <= 0) return;
      std::lock_guard lock(mu_);
      received_ += static_cast<std::size_t>(n);
      cv_.notify_all();
    }
  }

  int listener_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int conn_ = -1;
  bool ending_ = false;
  std::size_t received_ = 0;
};

TEST(AuthCli, StatusGivesUpOnAStuckEngineAfterFiveSecondsAndKeepsTheLocalMode) {
  StuckEngine engine;
  ::quarn::testing::TempDir dir;
  EngineConfig config;
  config.data_dir = dir.path();
  config.workos_client_id = "client";  // the local mode: local only
  config.ipc_port = engine.port;

  auto clock = std::make_shared<rt::ManualClock>();
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1, .clock = clock});
  const auto started = clock->now();
  ::testing::internal::CaptureStdout();
  auto status = rt::spawn(runtime.handle(), auth_cli::status(config));
  // Asked, with the upgrade done: the only timer left is the answer's limit.
  const bool asked = engine.asked();
  const bool armed = asked && clock->wait_armed(1);
  const std::size_t timers = clock->armed();
  const auto fired = armed ? clock->advance_to_next() : std::nullopt;
  if (!fired) clock->advance(1h);  // a failing run still ends
  auto ended = status.wait();
  const std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_TRUE(asked);
  ASSERT_TRUE(armed);
  EXPECT_EQ(timers, 1u);
  ASSERT_TRUE(fired.has_value());
  EXPECT_EQ(*fired - started, 5s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_NE(out.find("Mode:     local only\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Engine:   not running\n"), std::string::npos) << out;
  EXPECT_NE(out.find("IPC:      listening on 127.0.0.1:" + std::to_string(engine.port) + "\n"), std::string::npos)
      << out;
}

}  // namespace
}  // namespace quarn::app
