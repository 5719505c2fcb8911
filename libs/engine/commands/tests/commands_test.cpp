#include "engine/commands/commands.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/captured_log.h"
#include "base/testing/temp_dir.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"

namespace quarn::engine::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A live (not zombie) process of the group.
bool group_alive(int pgid) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z') return true;
  }
  return false;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class CommandsTest : public ::testing::Test {
 protected:
  ::quarn::testing::CapturedLog log{"quarn_engine::commands"};
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 4, .blocking_threads = 2, .clock = clock}};
  Commands cmds{runtime.handle(), "/bin/sh"};
  ::quarn::testing::TempDir tmp;

  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    return rt::block_on(runtime.handle(), std::move(body));
  }
  // Runs a foreground command to its end (no timer expected).
  std::expected<CommandOutcome, std::string> fg(std::string command, std::chrono::nanoseconds limit = 120s) {
    return run(cmds.run(tmp.path().string(), std::move(command), limit));
  }
  // Moves the clock in small steps until `pred` holds.
  bool advance_until(const std::function<bool()>& pred, std::chrono::milliseconds step = 10ms, int steps = 2000,
                     std::chrono::microseconds pause = 200us) {
    for (int i = 0; i < steps; ++i) {
      if (pred()) return true;
      clock->advance(step);
      std::this_thread::sleep_for(pause);
    }
    return pred();
  }
  std::string start(const std::string& command, std::optional<std::string> chat = std::nullopt) {
    auto st = cmds.start(tmp.path().string(), command, chat);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error());
    return st ? st->id : "";
  }
  bool ended(const std::string& id) {
    auto bg = cmds.get(id);
    return bg && (*bg)->end().has_value();
  }
};

TEST_F(CommandsTest, ForegroundOutcomes) {
  EXPECT_EQ(fg("  \n ").error(), "The command is empty");

  auto three = fg("echo out; echo err >&2; exit 3");
  ASSERT_TRUE(three.has_value()) << three.error();
  EXPECT_EQ(three->exit_code, 3);
  EXPECT_FALSE(three->timed_out);
  EXPECT_NE(three->output.find("out\n"), std::string::npos);
  EXPECT_NE(three->output.find("err\n"), std::string::npos);
  EXPECT_EQ(three->to_json().as_object().begin()->key(), "exitCode");

  auto killed = fg("kill -9 $$");
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->exit_code, std::nullopt);
  EXPECT_TRUE(killed->to_json().at("exitCode").is_null());

  // The folder a command ends in, physical, also when it exits by itself.
  fs::create_directories(tmp.path() / "real");
  fs::create_symlink(tmp.path() / "real", tmp.path() / "link");
  auto moved = fg("cd link && exit 3");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->exit_code, 3);
  EXPECT_EQ(moved->cwd, fs::canonical(tmp.path() / "real").string());

  // A cleaned environment: pagers off, no engine variable but the folder file's.
  ::setenv("MIRRAVEL_LIGHT_CHAT_ID", "c1", 1);
  auto env = fg("env | grep -E '^(PAGER|GIT_TERMINAL_PROMPT|MIRRAVEL_LIGHT_)' | sort");
  ::unsetenv("MIRRAVEL_LIGHT_CHAT_ID");
  ASSERT_TRUE(env.has_value());
  EXPECT_NE(env->output.find("PAGER=cat\n"), std::string::npos);
  EXPECT_NE(env->output.find("GIT_TERMINAL_PROMPT=0\n"), std::string::npos);
  EXPECT_NE(env->output.find("MIRRAVEL_LIGHT_COMMAND_FOLDER_FILE="), std::string::npos);
  EXPECT_EQ(env->output.find("MIRRAVEL_LIGHT_CHAT_ID"), std::string::npos);

  EXPECT_EQ(run(cmds.run((tmp.path() / "nope").string(), "true", 1s)).error(),
            "No folder " + (tmp.path() / "nope").string() + " on this device");
}

TEST_F(CommandsTest, ForegroundLimitsAndTimeOut) {
  // 601 s runs 600 s: its one timer is due 600 s after the start; afterwards
  // nothing of its group is left.
  std::atomic<int> pid{0};
  const auto started = clock->now();
  auto task = rt::spawn(runtime.handle(), cmds.run(tmp.path().string(), "echo $$ > pid; sleep 1000", 601s));
  ASSERT_TRUE(eventually([&] { return fs::exists(tmp.path() / "pid") && fs::file_size(tmp.path() / "pid") > 0; }));
  pid = std::stoi(read_file(tmp.path() / "pid"));
  ASSERT_TRUE(clock->wait_armed(1));
  EXPECT_FALSE(task.is_finished());
  const auto fired = clock->advance_to_next();
  ASSERT_TRUE(fired.has_value());
  EXPECT_EQ(*fired - started, 600s);
  ASSERT_TRUE(advance_until([&] { return task.is_finished(); }));
  auto outcome = task.wait().value();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->timed_out);
  EXPECT_GE(outcome->duration_ms, 600000u);
  EXPECT_EQ(outcome->exit_code, std::nullopt);
  EXPECT_EQ(outcome->cwd, std::nullopt);
  EXPECT_FALSE(outcome->to_json().as_object().contains("cwd"));
  EXPECT_TRUE(eventually([&] { return !group_alive(pid); }));

  // Sixteen at once; the seventeenth is refused.
  std::vector<rt::JoinHandle<std::expected<CommandOutcome, std::string>>> busy;
  for (int i = 0; i < 16; ++i) busy.push_back(rt::spawn(runtime.handle(), cmds.run(tmp.path().string(), "sleep 1000", 5s)));
  ASSERT_TRUE(eventually([&] { return cmds.running() == 16; }));
  EXPECT_EQ(fg("true").error(), "16 commands are already running on this device: wait for one to finish");
  ASSERT_TRUE(advance_until([&] { return std::ranges::all_of(busy, [](auto& b) { return b.is_finished(); }); }, 100ms));
  EXPECT_EQ(cmds.running(), 0u);
  EXPECT_TRUE(fg("true").has_value());
}

TEST_F(CommandsTest, BackgroundOutputReadsAndLimits) {
  const std::string id = start("head -c 200000 /dev/zero | tr '\\0' a");
  EXPECT_TRUE(id.starts_with("cmd-"));
  EXPECT_EQ(id.size(), 16u);
  ASSERT_TRUE(advance_until([&] { return ended(id); }));
  EXPECT_EQ(cmds.get(id).value()->kept_bytes(), 131072u);
  EXPECT_EQ(cmds.get(id).value()->total_bytes(), 200000u);
  auto first = cmds.read(id).value();
  EXPECT_EQ(first.status, "exited");
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.output->size(), 49152u);
  EXPECT_EQ(first.omitted_bytes, 150848u);
  auto second = cmds.read(id).value();
  EXPECT_EQ(second.output, "");
  const json::Value js = second.to_json();
  EXPECT_FALSE(js.as_object().contains("omittedBytes"));
  EXPECT_EQ(js.as_object().at("output"), "");
  auto [tail, more] = cmds.tail(id).value();
  EXPECT_EQ(tail.size(), 49152u);
  EXPECT_TRUE(more);

  EXPECT_EQ(cmds.start(tmp.path().string(), " \n", std::nullopt).error(), "The command is empty");
  EXPECT_EQ(cmds.read("cmd-000000000000").error(),
            "No command cmd-000000000000 on this device (it may have ended over an hour ago, or Mirravel restarted there)");

  std::vector<std::string> sleepers;
  for (int i = 0; i < 32; ++i) sleepers.push_back(start("sleep 1000"));
  EXPECT_EQ(cmds.start(tmp.path().string(), "true", std::nullopt).error(),
            "32 background commands are already running on this device: stop one first");
  auto stopping = rt::spawn(runtime.handle(), cmds.stop_all());
  ASSERT_TRUE(advance_until([&] {
    return stopping.is_finished() && std::ranges::all_of(sleepers, [&](const auto& s) { return ended(s); });
  }));
  for (const auto& s : sleepers) EXPECT_EQ(cmds.get(s).value()->status(false).status, "stopped");
}

TEST_F(CommandsTest, StoppingACommandThatIgnoresTerm) {
  const std::string id = start("trap '' TERM; echo ready; while :; do sleep 1; done");
  ASSERT_TRUE(eventually([&] { return cmds.tail(id)->first == "ready\n"; }));
  const auto asked = clock->now();
  auto stop = rt::spawn(runtime.handle(), cmds.stop(id));
  // Terminated in vain, killed after the grace, within 6 s.
  ASSERT_TRUE(advance_until([&] { return ended(id) && stop.is_finished(); }, 10ms, 2000, 2ms));
  EXPECT_LE(clock->now() - asked, 6s);
  auto status = stop.wait().value().value();
  EXPECT_EQ(status.status, "stopped");
  EXPECT_EQ(status.output, "ready\n");
  EXPECT_FALSE(status.exit_code.has_value());
  // Stopping again answers at once.
  EXPECT_EQ(run(cmds.stop(id)).value().status, "stopped");
  EXPECT_EQ(run(cmds.stop("cmd-nope")).error(),
            "No command cmd-nope on this device (it may have ended over an hour ago, or Mirravel restarted there)");
}

TEST_F(CommandsTest, EndedCommandsAreKeptAnHourAndAtMost32) {
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    ids.push_back(start("true", "c1"));
    ASSERT_TRUE(advance_until([&] { return ended(ids.back()); }, 1ms));
  }
  start("sleep 1000", std::nullopt);  // no chat: left out of the chat's list
  auto listed = cmds.list("c1");
  ASSERT_EQ(listed.size(), 32u);
  EXPECT_EQ(listed.front().id, ids[8]);
  EXPECT_EQ(cmds.list(std::nullopt).size(), 33u);
  clock->advance(3600s);
  EXPECT_EQ(cmds.list("c1").size(), 0u);
  EXPECT_FALSE(cmds.get(ids.back()).has_value());
  auto stopping = rt::spawn(runtime.handle(), cmds.stop_all());
  ASSERT_TRUE(advance_until([&] { return stopping.is_finished(); }));
}

TEST_F(CommandsTest, CommandsOfArchivedOrDeletedChatsStop) {
  std::vector<proto::Chat> chats(2);
  chats[0].id = "kept";
  chats[1].id = "gone";
  auto [tx, rx] = rt::watch(chats);
  const std::string unseen = start("sleep 1000", "never-listed");
  const std::string kept = start("sleep 1000", "kept");
  const std::string gone = start("sleep 1000", "gone");
  // The commands run before the follower starts, so each of its passes that
  // still finds "gone" listed sees its command: it counts as seen at once.
  cmds.follow_chats(rx);
  chats[0].archived = true;
  tx.send(chats);
  ASSERT_TRUE(advance_until([&] { return ended(kept); }));
  EXPECT_FALSE(ended(gone));
  // A chat deleted after it was seen stops its command too.
  chats.erase(chats.begin() + 1);
  tx.send(chats);
  ASSERT_TRUE(advance_until([&] { return ended(gone); }));
  EXPECT_EQ(log.with("its chat went away: stopping it").size(), 2u);  // once per command
  EXPECT_FALSE(ended(unseen));
  auto stopping = rt::spawn(runtime.handle(), cmds.stop_all());
  ASSERT_TRUE(advance_until([&] { return stopping.is_finished(); }));
}

TEST_F(CommandsTest, WatchGivesTheListAtOnceThenChanges) {
  auto stream = cmds.watch(std::string("c1"));
  EXPECT_EQ(run(stream->next()), json::Value(json::Array()));
  const std::string id = start("true", "c1");
  auto item = run(stream->next());
  ASSERT_TRUE(item.has_value());
  ASSERT_EQ(item->as_array().size(), 1u);
  EXPECT_EQ(item->as_array()[0].at("id").as_string(), id);
  ASSERT_TRUE(advance_until([&] { return ended(id); }));
}

TEST_F(CommandsTest, ACancelledForegroundRunEndsItsCommand) {
  auto task = rt::spawn(runtime.handle(),
                        cmds.run(tmp.path().string(), "echo \"$MIRRAVEL_LIGHT_COMMAND_FOLDER_FILE\" > ff; echo $$ > pid; sleep 1000", 120s));
  ASSERT_TRUE(eventually([&] { return fs::exists(tmp.path() / "pid") && fs::file_size(tmp.path() / "pid") > 0; }));
  const int pid = std::stoi(read_file(tmp.path() / "pid"));
  std::string folder_file = read_file(tmp.path() / "ff");
  while (!folder_file.empty() && folder_file.back() == '\n') folder_file.pop_back();
  ASSERT_FALSE(folder_file.empty());
  EXPECT_TRUE(fs::exists(folder_file));
  EXPECT_EQ(cmds.running(), 1u);

  task.abort();
  auto joined = task.wait();
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().is_cancelled());
  // The command, its folder file and its place among the sixteen all go.
  EXPECT_TRUE(eventually([&] { return !group_alive(pid); }));
  EXPECT_FALSE(fs::exists(folder_file));
  EXPECT_EQ(cmds.running(), 0u);
  auto next = fg("echo next");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->output, "next\n");
}

// The chat's shown commands, as the sessions engine would count them.
class Shown final : public ShownCommands {
 public:
  std::size_t shown_commands_on(std::string_view device, const std::optional<std::string>& chat) override {
    auto it = counts.find({std::string(device), chat});
    return it == counts.end() ? 0 : it->second;
  }
  std::map<std::pair<std::string, std::optional<std::string>>, std::size_t> counts;
};

TEST_F(CommandsTest, OneFollowerPerDeviceAndChatUntilTheChatShowsNone) {
  std::vector<rt::JoinHandle<void>> tasks;
  int started = 0;
  // A follower that waits until aborted.
  auto starter = [&] {
    return [&]() -> rt::AbortHandle {
      ++started;
      tasks.push_back(rt::spawn(runtime.handle(), rt::sleep_for(*clock, 1000s)));
      return tasks.back().abort_handle();
    };
  };
  Shown shown;
  shown.counts[{"d2", "c1"}] = 1;
  EXPECT_TRUE(cmds.follow("d2", "c1", starter()));
  EXPECT_FALSE(cmds.follow("d2", "c1", starter()));  // followed already: nothing started
  EXPECT_TRUE(cmds.follow("d2", std::nullopt, starter()));
  EXPECT_TRUE(cmds.follow("d3", "c1", starter()));
  EXPECT_EQ(started, 3);

  // While the chat shows the device's commands, its follower stays.
  EXPECT_TRUE(cmds.followed(shown, "d2", "c1"));
  EXPECT_FALSE(cmds.follow("d2", "c1", starter()));
  // Once it shows none, the follower is forgotten and a new one may start.
  shown.counts.clear();
  EXPECT_FALSE(cmds.followed(shown, "d2", "c1"));
  EXPECT_TRUE(cmds.follow("d2", "c1", starter()));
  EXPECT_EQ(started, 4);
  // A follower whose task ended counts as none.
  const rt::AbortHandle third = tasks[2].abort_handle();
  third.abort();
  ASSERT_TRUE(eventually([&] { return third.is_finished(); }));
  EXPECT_TRUE(cmds.follow("d3", "c1", starter()));
  EXPECT_EQ(started, 5);
  for (auto& t : tasks) t.abort();
}

// Sets SHELL (or removes it) for a scope.
class ShellVariable {
 public:
  explicit ShellVariable(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("SHELL")) old_ = old;
    if (value) {
      ::setenv("SHELL", value->c_str(), 1);
    } else {
      ::unsetenv("SHELL");
    }
  }
  ~ShellVariable() {
    if (old_) {
      ::setenv("SHELL", old_->c_str(), 1);
    } else {
      ::unsetenv("SHELL");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(Shells, TheUsersShellAndItsFallback) {
  // Without a usable SHELL: zsh where installed, else the POSIX shell.
  const std::string fallback = fs::exists("/bin/zsh") ? "/bin/zsh" : "/bin/sh";
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, fallback},
      {"", fallback},
      {" \t\n", fallback},
      {"/bin/\xff\xfesh", fallback},
      {"/usr/bin/fish", "/usr/bin/fish"},
      {" /bin/bash ", " /bin/bash "},  // kept untrimmed
  };
  for (const auto& [value, shell] : cases) {
    ShellVariable scoped(value);
    EXPECT_EQ(user_shell(), shell) << value.value_or("(unset)");
  }

  // A table made without a usable SHELL runs its commands through the fallback.
  ShellVariable unset(std::nullopt);
  rt::Runtime runtime;
  ::quarn::testing::TempDir tmp;
  Commands cmds(runtime.handle());
  EXPECT_EQ(cmds.shell(), fallback);
  EXPECT_EQ(cmds.kind(), ShellKind::posix);
  auto outcome = rt::block_on(runtime.handle(), cmds.run(tmp.path().string(), "echo hi; exit 4", 10s));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->output, "hi\n");
  EXPECT_EQ(outcome->exit_code, 4);
  EXPECT_EQ(outcome->cwd, fs::canonical(tmp.path()).string());
}

TEST(CommandTask, SplitsAtTheLastAt) {
  EXPECT_EQ(CommandTask::parse("cmd-1a2b@d2"), (CommandTask{"cmd-1a2b", "d2"}));
  EXPECT_EQ(CommandTask::parse("cmd-1@x@d2"), (CommandTask{"cmd-1@x", "d2"}));
  EXPECT_EQ(CommandTask::parse("cmd-1a2b"), (CommandTask{"cmd-1a2b", std::nullopt}));
  EXPECT_EQ(CommandTask::parse("cmd-"), (CommandTask{"cmd-", std::nullopt}));
  EXPECT_EQ(CommandTask::parse("job-1@d2"), std::nullopt);
  EXPECT_EQ(CommandTask::parse("cmd"), std::nullopt);
}

TEST(Shells, KindsAndScripts) {
  const std::pair<std::string_view, ShellKind> kinds[] = {
      {"/bin/zsh", ShellKind::posix},        {"/usr/bin/bash", ShellKind::posix}, {"/bin/sh", ShellKind::posix},
      {"/usr/bin/fish", ShellKind::other},   {"bash-5.2", ShellKind::other},      {"C:/x/powershell.exe", ShellKind::powershell},
      {"/usr/bin/PWSH", ShellKind::powershell}, {"cmd.exe", ShellKind::cmd},      {"", ShellKind::other}};
  for (auto [path, kind] : kinds) EXPECT_EQ(shell_kind(path), kind) << path;

  EXPECT_EQ(script(ShellKind::posix, "ls", false), "ls");
  EXPECT_EQ(script(ShellKind::posix, "ls", true),
            "trap '__mirravel_light_status=$?; pwd -P >| \"$MIRRAVEL_LIGHT_COMMAND_FOLDER_FILE\" 2>/dev/null; exit "
            "$__mirravel_light_status' EXIT\nls\n");
  EXPECT_EQ(script(ShellKind::cmd, "dir", true), "dir");
  const std::string ps = script(ShellKind::powershell, "ls", false);
  EXPECT_TRUE(ps.starts_with("$ProgressPreference = 'SilentlyContinue'\n"));
  EXPECT_TRUE(ps.ends_with("exit 1 }\nexit 0\n"));
  EXPECT_EQ(ps.find("WriteAllText"), std::string::npos);
  EXPECT_NE(script(ShellKind::powershell, "ls", true).find("WriteAllText($env:MIRRAVEL_LIGHT_COMMAND_FOLDER_FILE"),
            std::string::npos);
}

TEST(Shells, PowerShellCommandLineLimit) {
  rt::Runtime runtime;
  ::quarn::testing::TempDir tmp;
  auto at = spawn(runtime.handle(), "/nonexistent/pwsh", ShellKind::powershell, tmp.path().string(),
                  std::string(12000, 'a'), std::nullopt);
  ASSERT_FALSE(at.has_value());
  EXPECT_TRUE(at.error().starts_with("Couldn't start /nonexistent/pwsh: ")) << at.error();  // passed the length check
  auto over = spawn(runtime.handle(), "/nonexistent/pwsh", ShellKind::powershell, tmp.path().string(),
                    std::string(12001, 'a'), std::nullopt);
  EXPECT_EQ(over.error(),
            "This command is too long for PowerShell's command line (12001 characters): put it in a script file and "
            "run that");
  std::ofstream(tmp.path() / "file") << "x";
  EXPECT_EQ(spawn(runtime.handle(), "/bin/sh", ShellKind::posix, (tmp.path() / "file").string(), "true", std::nullopt)
                .error(),
            "No folder " + (tmp.path() / "file").string() + " on this device");
}

TEST(Capped, KeepsHeadAndTail) {
  Capped small;
  small.push(std::string(10000, 'a'));
  auto [text, omitted] = std::move(small).finish();
  EXPECT_EQ(text.size(), 10000u);
  EXPECT_EQ(omitted, 0u);

  Capped big;
  big.push(std::string(16384, 'h') + std::string(34464, 'm') + std::string(49152, 't'));
  EXPECT_EQ(big.omitted(), 34464u);
  auto [btext, bomitted] = std::move(big).finish();
  EXPECT_EQ(bomitted, 34464u);
  EXPECT_EQ(btext, std::string(16384, 'h') + "\n\u2026 34464 bytes of output left out \u2026\n" + std::string(49152, 't'));

  Capped exact;
  for (int i = 0; i < 65536 / 512; ++i) exact.push(std::string(512, 'x'));
  EXPECT_EQ(exact.omitted(), 0u);
  EXPECT_EQ(std::move(exact).finish().first.size(), 65536u);

  Capped split;  // a character cut at the head's end shows as replacement characters
  split.push(std::string(16383, 'a') + "\xC3\xA9");
  EXPECT_NE(std::move(split).finish().first.find("\xEF\xBF\xBD"), std::string::npos);
}

}  // namespace
}  // namespace quarn::engine::commands
