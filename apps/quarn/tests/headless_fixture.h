// A real `mirravel headless` process on a scratch data directory and a free
// port, for the whole-engine tests.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/free_port.h"
#include "run_program.h"

namespace quarn::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;

using testing::kProgram;

using quarn::testing::free_port;

inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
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
    std::map<std::string, std::string> vars{{"HOME", home_.path().string()},
                                            {"MIRRAVEL_LIGHT_DATA_DIR", data_dir().string()},
                                            {"MIRRAVEL_LIGHT_IPC_PORT", std::to_string(port_)},
                                            {"PATH", "/usr/bin:/bin"},
                                            {"NO_COLOR", "1"}};
    for (const auto& [k, v] : extra_env_) vars[k] = v;
    return vars;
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
  std::map<std::string, std::string> extra_env_;
  std::uint16_t port_ = free_port();
  pid_t pid_ = -1;
};


}  // namespace quarn::app
