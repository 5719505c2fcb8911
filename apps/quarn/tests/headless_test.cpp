// `mirravel headless` as a real process on a scratch data directory and a
// free port, with the status command and an RPC client beside it.
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "rpc/client.h"
#include "rpc/connect.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "run_program.h"

namespace quarn::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;

const fs::path kProgram = QUARN_MIRRAVEL_PATH;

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

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class Headless : public ::testing::Test {
 protected:
  ~Headless() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::map<std::string, std::string> env() const {
    return {{"HOME", home_.path().string()},
            {"MIRRAVEL_LIGHT_DATA_DIR", data_dir().string()},
            {"MIRRAVEL_LIGHT_IPC_PORT", std::to_string(port_)},
            {"PATH", "/usr/bin:/bin"},
            {"NO_COLOR", "1"}};
  }
  fs::path data_dir() const { return home_.path() / "data"; }
  fs::path out_file() const { return home_.path() / "headless.out"; }

  // Starts the engine and waits until it listens.
  void start() {
    std::vector<std::string> args{kProgram.string(), "headless"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> vars;
    for (const auto& [k, v] : env()) vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ASSERT_EQ(posix_spawn(&pid_, kProgram.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_TRUE(eventually([&] { return read_file(out_file()).find("mirravel headless: listening on") != std::string::npos; }))
        << read_file(out_file());
  }
  // Waits for the engine's exit; its status, or -1 when it did not end in time.
  int wait_exit(std::chrono::milliseconds limit) {
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  testing::ProgramResult mirravel(std::vector<std::string> args) { return testing::run_program(kProgram, args, env()); }

  TempDir home_;
  std::uint16_t port_ = free_port();
  pid_t pid_ = -1;
};

TEST_F(Headless, StatusSeesItAndASecondEngineIsRefused) {
  start();
  auto status = mirravel({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("Mode:     local only\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("Auth:     signed out (optional in local-only mode)\n"), std::string::npos);
  EXPECT_NE(status.out.find("Engine:   running (pid " + std::to_string(pid_) + ")\n"), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("IPC:      listening on 127.0.0.1:" + std::to_string(port_) + "\n"), std::string::npos);

  const std::string token = read_file(data_dir() / "ipc-token");
  auto second = mirravel({"headless"});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("Error: another mirravel engine is already running on " + data_dir().string() + " (pid " +
                            std::to_string(pid_) +
                            "); stop it or use a different data dir (MIRRAVEL_LIGHT_DATA_DIR)"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(read_file(data_dir() / "ipc-token"), token);  // the running engine's tokens stay
  EXPECT_EQ(mirravel({"status"}).status, 0);

  ::kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(6s), 0);
  auto after = mirravel({"status"});
  EXPECT_NE(after.out.find("Engine:   not running\n"), std::string::npos) << after.out;
}

TEST_F(Headless, StopEngineOverRpcEndsIt) {
  start();
  rt::Runtime runtime;
  auto answer = rt::block_on(runtime.handle(), [&]() -> boost::asio::awaitable<std::string> {
    auto client = co_await rpc::connect_ipc(data_dir(), port_);
    if (!client) co_return client.error().message();
    auto ready = co_await client->call("EngineReady", json::Object());
    if (!ready || *ready != json::Value(json::Object{{"ready", true}})) co_return "not ready";
    auto info = co_await client->call("EngineInfo", json::Object());
    if (!info || info->at("workspaceScope") != "local" || info->at("capabilities").as_array().size() != 15) {
      co_return "bad engine info";
    }
    auto stop = co_await client->call("StopEngine", json::Object());
    co_return stop ? std::string("ok") : stop.error().message();
  }());
  EXPECT_EQ(answer, "ok");
  EXPECT_EQ(wait_exit(10s), 0) << read_file(out_file());
  EXPECT_NE(read_file(out_file()).find("engine stopped"), std::string::npos);
}

}  // namespace
}  // namespace quarn::app
