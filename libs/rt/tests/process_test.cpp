// Child processes with real /bin/sh children.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/process.h"
#include "rt/task.h"
#include "rt/time.h"
#include "rt_test_util.h"

namespace quarn::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

// True while `pid` exists and is not a zombie.
bool running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

class Process : public testing::RuntimeTest {
 protected:
  static Command sh(std::string script) {
    return Command{.program = "/bin/sh", .args = {"-c", std::move(script)}};
  }
};

TEST_F(Process, ReadsOutputAndAwaitsTheExitStatus) {
  auto r = run([](Handle h) -> awaitable<std::tuple<std::string, std::string, ExitStatus>> {
    auto child = Child::spawn(h, sh("printf 'out'; printf 'err' >&2; exit 3"));
    if (!child) throw std::runtime_error(child.error().message());
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    std::string o = co_await read_to_end(*out);
    std::string e = co_await read_to_end(*err);
    ExitStatus st = co_await child->wait_exit();
    co_return std::tuple{o, e, st};
  }(handle()));
  EXPECT_EQ(std::get<0>(r), "out");
  EXPECT_EQ(std::get<1>(r), "err");
  EXPECT_EQ(std::get<2>(r).code, 3);
  EXPECT_FALSE(std::get<2>(r).success());
  EXPECT_EQ(std::get<2>(r).to_string(), "exit status: 3");
}

TEST_F(Process, StdinEnvironmentAndWorkingDirectoryReachTheChild) {
  auto dir = std::filesystem::temp_directory_path() / ("quarn-rt-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("QUARN_RT_TEST_DROPPED", "1", 1);
  Command cmd = sh("read line; echo \"$line|$FOO|${QUARN_RT_TEST_DROPPED:-gone}|$(pwd)\"");
  cmd.env = {{"FOO", "a"}, {"FOO", "b"}};
  cmd.env_remove = {"QUARN_RT_TEST_DROPPED"};
  cmd.cwd = dir.string();
  std::string out = run([](Handle h, Command cmd) -> awaitable<std::string> {
    auto child = Child::spawn(h, cmd);
    if (!child) throw std::runtime_error(child.error().message());
    auto in = child->take_stdin();
    auto ec = co_await write_all(*in, "hello\n");
    if (ec) throw boost::system::system_error(ec);
    in.reset();
    auto o = child->take_stdout();
    std::string text = co_await read_to_end(*o);
    co_await child->wait_exit();
    co_return text;
  }(handle(), cmd));
  EXPECT_EQ(out, "hello|b|gone|" + std::filesystem::canonical(dir).string() + "\n");
  std::filesystem::remove_all(dir);
}

TEST_F(Process, KilledChildReportsItsSignalAndLeadsItsOwnGroup) {
  auto r = run([](Handle h) -> awaitable<std::pair<ExitStatus, bool>> {
    auto child = Child::spawn(h, sh("exec sleep 1000"));
    if (!child) throw std::runtime_error(child.error().message());
    bool own_group = ::getpgid(child->pid()) == child->pid() && child->process_group() == child->pid();
    EXPECT_FALSE(child->try_wait().has_value());
    auto k = child->kill();
    EXPECT_TRUE(k.has_value());
    ExitStatus st = co_await child->wait_exit();
    co_return std::pair{st, own_group};
  }(handle()));
  EXPECT_EQ(r.first.signal, SIGKILL);
  EXPECT_EQ(r.first.to_string(), "signal: 9 (SIGKILL)");
  EXPECT_TRUE(r.second);
}

TEST_F(Process, LineReaderSplitsLinesAcrossReadsAndKeepsTheLastPartialLine) {
  auto lines = run([](Handle h) -> awaitable<std::vector<std::string>> {
    auto child = Child::spawn(h, sh("printf 'one\\ntw'; sleep 0.01; printf 'o\\r\\n\\nlast'"));
    if (!child) throw std::runtime_error(child.error().message());
    LineReader reader(*child->take_stdout());
    std::vector<std::string> out;
    for (;;) {
      std::optional<std::string> line = co_await reader.next_line();
      if (!line) break;
      out.push_back(*line);
    }
    co_await child->wait_exit();
    co_return out;
  }(handle()));
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two\r", "", "last"}));
}

TEST_F(Process, MissingProgramIsAClearError) {
  auto child = Child::spawn(handle(), Command{.program = "quarn-no-such-program-xyz"});
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().kind, ProcessError::Kind::not_found);
  EXPECT_NE(child.error().message().find("quarn-no-such-program-xyz"), std::string::npos);

  Command cmd = sh("true");
  cmd.cwd = "/nonexistent/quarn-dir";
  auto bad_dir = Child::spawn(handle(), cmd);
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_NE(bad_dir.error().message().find("working directory"), std::string::npos);
}

TEST_F(Process, KillOnDropKillsTheWholeGroupAndDropWithoutKillLeavesItRunning) {
  // The child starts a grandchild in its group and reports its pid.
  auto grandchild = run([](Handle h) -> awaitable<std::pair<int, int>> {
    Command cmd = sh("sleep 1000 & echo $!; wait");
    cmd.kill_on_drop = true;
    auto child = Child::spawn(h, cmd);
    if (!child) throw std::runtime_error(child.error().message());
    auto out = child->take_stdout();
    std::string line;
    char c;
    for (;;) {
      std::size_t n = co_await out->async_read_some(boost::asio::buffer(&c, 1), boost::asio::use_awaitable);
      if (n == 0 || c == '\n') break;
      line += c;
    }
    co_return std::pair{child->pid(), std::stoi(line)};
  }(handle()));
  // The Child went out of scope: its group got SIGKILL.
  EXPECT_TRUE(testing::eventually([&] { return !running(grandchild.second); }));

  int pid = run([](Handle h) -> awaitable<int> {
    auto child = Child::spawn(h, sh("exec sleep 1000"));
    co_return child->pid();
  }(handle()));
  EXPECT_TRUE(running(pid)) << "dropped child without kill_on_drop must keep running";
  ::kill(pid, SIGKILL);
  // Reaped in the background once it died.
  EXPECT_TRUE(testing::eventually([&] { return ::kill(pid, 0) != 0; }));
}

TEST_F(Process, AbortedWaitLeavesTheChildToBeWaitedAgain) {
  auto child = Child::spawn(handle(), sh("exec sleep 1000"));
  ASSERT_TRUE(child.has_value());
  auto waiter = spawn(handle(), [](Child& c) -> awaitable<void> { co_await c.wait_exit(); }(*child));
  EXPECT_FALSE(waiter.is_finished());
  waiter.abort();
  auto r = waiter.wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_FALSE(child->try_wait().has_value());
  ASSERT_TRUE(child->kill().has_value());
  auto st = run(child->wait_exit());
  EXPECT_EQ(st.signal, SIGKILL);
}

}  // namespace
}  // namespace quarn::rt
