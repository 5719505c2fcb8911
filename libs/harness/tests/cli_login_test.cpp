// The command-line sign-in start against real tools: shell scripts standing
// in for a vendor CLI, and accounts that collect the tool's output.
#include "harness/cli_login.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"

namespace quarn::harness::cli_login {
namespace {

namespace fs = std::filesystem;

// Both streams appended to the shared text; the exit recorded when it comes.
class FakeAccounts final : public LoginAccounts {
 public:
  WiredLogin wire_login_child(rt::Child child) override {
    WiredLogin w;
    auto shared = std::make_shared<rt::Child>(std::move(child));
    w.child = shared;
    auto reader = [](rt::Child::Pipe p, WiredLogin w) -> boost::asio::awaitable<void> {
      rt::LineReader lines(std::move(p));
      for (;;) {
        auto line = co_await lines.next_line();
        if (!line) break;
        std::lock_guard lock(*w.output_mu);
        *w.output += *line + "\n";
      }
    };
    if (auto out = shared->take_stdout()) rt::spawn(reader(std::move(*out), w));
    if (auto err = shared->take_stderr()) rt::spawn(reader(std::move(*err), w));
    rt::spawn([](std::shared_ptr<rt::Child> c, WiredLogin w) -> boost::asio::awaitable<void> {
      auto status = co_await c->wait_exit();
      std::lock_guard lock(*w.exit_mu);
      *w.exit = status;
    }(shared, w));
    return w;
  }
  void register_flow(std::string login_id, std::function<LoginFlow(rt::Clock::TimePoint)> make,
                     rt::Clock& clock) override {
    std::lock_guard lock(mu);
    flows.insert_or_assign(std::move(login_id), make(clock.now()));
  }
  std::mutex mu;
  std::map<std::string, LoginFlow> flows;
};

std::optional<std::string> scan_link(std::string_view out) {
  auto at = out.find("https://");
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(out.substr(at, out.find('\n', at) - at));
}

class CliLoginTest : public ::testing::Test {
 protected:
  using Reply = std::expected<proto::AgentLoginStart, HarnessError>;

  void start(proto::HarnessId harness, rt::Command cmd) {
    rt::spawn(runtime_.handle(), [](CliLoginTest* t, proto::HarnessId h, rt::Command cmd) -> boost::asio::awaitable<void> {
      auto r = co_await start_cli_login(h, "login-1", std::move(cmd), t->home().string(), t->accounts_, scan_link,
                                        std::nullopt, false);
      std::lock_guard lock(t->mu_);
      t->reply_ = std::move(r);
    }(this, harness, std::move(cmd)));
  }
  bool replied() {
    std::lock_guard lock(mu_);
    return reply_.has_value();
  }
  // Moves the clock in 100 ms steps until the reply came or `steps` were made.
  // Waits (real time, bounded) until the reply came or the start waits on its poll timer.
  bool settled() {
    for (int i = 0; i < 4000; ++i) {
      if (replied() || clock_->armed() > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Moves the clock in 100 ms steps until the reply came or `steps` were made.
  void tick_until_reply(int steps) {
    for (int i = 0; i < steps && settled() && !replied(); ++i) clock_->advance(std::chrono::milliseconds(100));
    (void)settled();
  }
  fs::path home() const { return dir_.path() / "home"; }
  ~CliLoginTest() override { runtime_.shutdown(std::chrono::milliseconds(100)); }

  quarn::testing::TempDir dir_;
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  rt::Runtime runtime_{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1, .clock = clock_}};
  FakeAccounts accounts_;
  std::mutex mu_;
  std::optional<Reply> reply_;
};

TEST_F(CliLoginTest, MissingProgramRemovesTheHome) {
  fs::create_directories(home() / "inner");
  start(proto::HarnessId::Kind::Codex, rt::Command{.program = (dir_.path() / "no-such-codex").string()});
  tick_until_reply(1);
  ASSERT_TRUE(replied());
  ASSERT_FALSE(reply_->has_value());
  EXPECT_EQ(reply_->error().message(), "The `codex` CLI was not found on this device \u2014 install it first.");
  EXPECT_FALSE(fs::exists(home()));
  EXPECT_TRUE(accounts_.flows.empty());
}

TEST_F(CliLoginTest, LinkPrintedAfterTwoSecondsIsTheReply) {
  fs::create_directories(home());
  const fs::path go = dir_.path() / "go";
  rt::Command cmd{.program = "/bin/sh",
                  .args = {"-c", "echo starting; while [ ! -e '" + go.string() +
                                     "' ]; do sleep 0.01; done; echo 'open https://example.test/login?c=1'; sleep 30"}};
  cmd.kill_on_drop = true;
  start(proto::HarnessId::Kind::Codex, cmd);
  for (int i = 0; i < 20; ++i) {  // two seconds of polls without a link
    ASSERT_TRUE(clock_->wait_armed(1));
    clock_->advance(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(replied());
  std::ofstream(go) << "";
  for (int i = 0; i < 4000; ++i) {
    std::lock_guard lock(*accounts_.flows.at("login-1").wired.output_mu);
    if (accounts_.flows.at("login-1").wired.output->find("https://") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  tick_until_reply(5);
  ASSERT_TRUE(replied());
  ASSERT_TRUE(reply_->has_value()) << reply_->error().message();
  EXPECT_EQ((*reply_)->url, "https://example.test/login?c=1");
  EXPECT_EQ((*reply_)->login_id, "login-1");
  EXPECT_EQ((*reply_)->mode, proto::AgentLoginMode::kBrowser);
  std::lock_guard lock(accounts_.mu);
  EXPECT_EQ(accounts_.flows.at("login-1").private_home, home().string());
}

TEST(CliLabel, ByHarness) {
  EXPECT_EQ(cli_label(proto::HarnessId::Kind::Cursor), "Cursor");
  EXPECT_EQ(cli_label(proto::HarnessId::Kind::ClaudeCode), "claude");
  EXPECT_EQ(cli_label(*proto::HarnessId::from_slug("acp.my-agent")), "my-agent");
}

}  // namespace
}  // namespace quarn::harness::cli_login
