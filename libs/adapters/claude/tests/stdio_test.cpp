// The stdin writer and stderr reader against the scripted fake claude.
#include "adapters/claude/stdio.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "adapters/claude/wire.h"
#include "harness/lossy_lines.h"
#include "rt/clock.h"
#include "rt/task.h"

namespace quarn::claude {
namespace {

namespace fs = std::filesystem;

class ClaudeStdioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    dir_ = fs::temp_directory_path() / ("quarn-claude-stdio-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(++counter));
    fs::create_directories(dir_ / "config");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  rt::Command command(const std::string& scenario) {
    std::ofstream(dir_ / "scenario") << scenario;
    rt::Command cmd{.program = QUARN_FAKE_CLAUDE};
    cmd.env = {{"FAKE_CLAUDE_SCENARIO", (dir_ / "scenario").string()},
               {"FAKE_CLAUDE_STDIN_LOG", (dir_ / "stdin.log").string()},
               {"CLAUDE_CONFIG_DIR", (dir_ / "config").string()}};
    cmd.kill_on_drop = true;
    return cmd;
  }
  std::string stdin_log() {
    std::ifstream in(dir_ / "stdin.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

TEST(ClaudeStdio, LifecycleAndRecord) {
  Commands c;
  c.map = {{"a", CommandState::kSent}, {"b", CommandState::kStarted}};
  EXPECT_FALSE(c.lifecycle("b", "queued"));
  EXPECT_EQ(c.map["b"], CommandState::kStarted);
  EXPECT_FALSE(c.lifecycle("a", "queued"));
  EXPECT_EQ(c.map["a"], CommandState::kQueued);
  EXPECT_TRUE(c.lifecycle("zz", "started"));
  EXPECT_FALSE(c.map.contains("zz"));
  EXPECT_FALSE(c.lifecycle("a", "canceled"));
  EXPECT_FALSE(c.map.contains("a"));
  EXPECT_TRUE(c.seen);

  auto [tx, rx] = rt::unbounded<StdinMsg>();
  Stdin in(tx, true);
  EXPECT_TRUE(in.send(StdinLine{"x"}));
  rx.close();
  EXPECT_FALSE(in.send(StdinClose{}));
  EXPECT_EQ(in.record()->size(), 2u);

  EXPECT_EQ(stderr_log_line("auth: Bearer abcdefghijklmnop"), "stderr: auth: Bearer [REDACTED]");
}

TEST_F(ClaudeStdioTest, CloseWaitsForAFreshRefreshLock) {
  auto clock = std::make_shared<rt::ManualClock>();
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1, .clock = clock}};
  auto cmd = command(
      "mkdir .oauth_refresh.lock\n"
      "out locked\n"
      R"(out {"type":"control_response","response":{"subtype":"error","request_id":"r","error":"   "}})" "\n"
      "err_repeat 2000 x\n"
      "drain\n"
      "out drained\n");
  auto child = rt::Child::spawn(runtime.handle(), cmd);
  ASSERT_TRUE(child);
  harness::StderrTail tail;
  rt::spawn(runtime.handle(), read_stderr(runtime.handle(), child->take_stderr()->release(), tail));
  auto [tx, rx] = rt::unbounded<StdinMsg>();
  rt::spawn(runtime.handle(), stdin_writer(std::move(*child->take_stdin()), (dir_ / "config").string(), std::move(rx)));
  harness::LossyLines out(runtime.handle(), child->take_stdout()->release());
  auto next_line = [&] {
    auto r = rt::block_on(runtime.handle(), out.next_line());
    return r && *r ? **r : std::string("<end>");
  };
  EXPECT_EQ(next_line(), "locked");
  auto response = parse_frame(next_line());
  ASSERT_TRUE(response);
  EXPECT_EQ(error_message(std::get<ControlResponseFrame>(response->kind).response), "the request failed");

  Stdin in(tx, false);
  EXPECT_TRUE(in.send(StdinLine{initialize_request_line(kInitializeRequestId)}));
  EXPECT_TRUE(in.send(StdinClose{}));
  // The writer is polling the lock: the child's input stays open.
  ASSERT_TRUE(clock->wait_armed(1));
  for (int i = 0; i < 100 && stdin_log().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(stdin_log(), initialize_request_line(kInitializeRequestId) + "\n");
  EXPECT_FALSE(child->try_wait());
  clock->advance(std::chrono::seconds(5));
  EXPECT_FALSE(child->try_wait());

  fs::remove(dir_ / "config" / ".oauth_refresh.lock");
  clock->advance(std::chrono::milliseconds(150));
  EXPECT_EQ(next_line(), "drained");
  EXPECT_EQ(next_line(), "<end>");
  EXPECT_FALSE(in.send(StdinLine{"late"}));

  // The child has exited. The clock is manual, so settle returns only once
  // the reader has finished the tail; the 2,000-character line is kept as its
  // first 700 characters.
  rt::block_on(runtime.handle(), tail.settle());
  auto snapshot = tail.snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(*snapshot, std::string(harness::StderrTail::kMaxLineChars, 'x'));
  EXPECT_EQ(snapshot->size(), 700u);
}

}  // namespace
}  // namespace quarn::claude
