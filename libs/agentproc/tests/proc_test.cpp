#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "agentproc/internal/blocking_child.h"

#include "agentproc/descendants.h"
#include "agentproc/proc_table.h"
#include "agentproc/sweep.h"
#include "agentproc/tree.h"
#include "agentproc_test_util.h"

namespace quarn::agentproc {
namespace {

using testing::TempDir;

// A crafted /proc: boot time 1000 s, 100 ticks per second.
struct FakeProc {
  TempDir dir;
  FakeProc() { dir.write("stat", "cpu  1 2 3\nbtime 1000\nprocesses 5\n"); }
  void add(int pid, const std::string& comm, char state, int ppid, int pgid, std::uint64_t ticks,
           const std::string& cmdline = {}) {
    std::string stat = std::to_string(pid) + " (" + comm + ") " + state + " " + std::to_string(ppid) + " " +
                       std::to_string(pgid) + " 0 0 -1 4194304 0 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(ticks) +
                       " 1000 100\n";
    dir.write(std::to_string(pid) + "/stat", stat);
    dir.write(std::to_string(pid) + "/cmdline", cmdline);
  }
  ProcFs proc() const { return ProcFs(dir.str(), 100); }
};

TEST(ProcTable, CraftedTable) {
  FakeProc fake;
  fake.add(10, "agent (x) y", 'S', 1, 10, 250, std::string("node\0/opt/app/cli.js\0\0--stdio\0", 29));
  fake.add(11, "zombie", 'Z', 10, 10, 300);
  fake.dir.write("self/stat", "junk");
  fake.dir.write("12/stat", "not a stat line");
  const auto proc = fake.proc();
  auto table = proc.read();
  std::sort(table.begin(), table.end(), [](auto& a, auto& b) { return a.pid < b.pid; });
  const std::vector<ProcEntry> expected = {{10, 1, 10, 1'002'500'000}, {11, 10, 10, 1'003'000'000}};
  EXPECT_EQ(table, expected);
  EXPECT_EQ(proc.start_time(10), 1'002'500'000u);
  EXPECT_EQ(proc.stat(10)->comm, "agent (x) y");
  EXPECT_EQ(proc.stat(11)->state, 'Z');
  EXPECT_EQ(proc.arguments(10), (std::vector<std::string>{"node", "/opt/app/cli.js", "", "--stdio"}));
  EXPECT_EQ(proc.arguments(11), std::nullopt) << "an empty cmdline";
  EXPECT_EQ(proc.start_time(99), std::nullopt);
  EXPECT_TRUE(ProcFs(fake.dir.str() + "/none").read().empty());
  fake.dir.write("13/cmdline", "a\xff" + std::string("\0b", 2));
  EXPECT_EQ(proc.arguments(13), (std::vector<std::string>{"a\xef\xbf\xbd", "b"}));
}

TEST(ProcTable, RealProcesses) {
  const auto& proc = ProcFs::system();
  auto mine = proc.start_time(::getpid());
  ASSERT_TRUE(mine);
  const auto now_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  EXPECT_LE(*mine, now_us + 2'000'000);
  EXPECT_GT(*mine + 3600ull * 24 * 1'000'000, now_us - 3600ull * 1'000'000) << "started recently";
  auto table = proc.read();
  EXPECT_TRUE(std::any_of(table.begin(), table.end(), [](const ProcEntry& e) { return e.pid == ::getpid(); }));
  EXPECT_TRUE(proc.executable(::getpid()));
}

TEST(ProcTable, PsRows) {
  const ProcFs none("/nonexistent-proc");
  struct Case {
    std::string_view line;
    std::optional<ProcEntry> row;
  };
  const Case cases[] = {
      {"  123    1   123  ", ProcEntry{123, 1, 123, std::nullopt}},
      {"123 1", ProcEntry{123, 1, 0, std::nullopt}},
      {"+5 1 word", ProcEntry{5, 1, 0, std::nullopt}},
      {"7 -1 +8 extra", ProcEntry{7, -1, 8, std::nullopt}},
      {"123 x 1", std::nullopt},
      {"123", std::nullopt},
      {"+ 1 2", std::nullopt},
      {"99999999999 1 1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ps_row(c.line, none), c.row) << c.line;
  EXPECT_TRUE(parse_ps_row(std::to_string(::getpid()) + " 1 1")->start) << "the start time comes from /proc";
}

TEST(Tree, DescendantsByParentLinks) {
  const std::vector<ProcEntry> table = {
      {10, 1, 10, {}}, {11, 10, 10, {}}, {12, 11, 12, {}}, {1, 10, 1, {}}, {0, 10, 0, {}},
      {13, 12, 12, {}}, {10, 13, 10, {}}, {20, 1, 20, {}},
  };
  EXPECT_EQ(tree_of(10, table), (std::vector<int>{11, 12, 13, 10}));
  EXPECT_TRUE(tree_of(20, table).empty());
}

TEST(Judge, Verdicts) {
  registry::Record rec{.pid = 50, .start = 7, .exe = "/opt/agent/bin/agent", .program = "agent", .pgid = 50,
                       .cwd = std::nullopt, .claude_config = "/h/.claude"};
  auto obs = [](std::optional<std::string> exe, std::vector<std::string> args, std::optional<int> ppid) {
    return registry::Observation{7, std::move(args), std::move(exe), ppid};
  };
  using registry::Verdict;
  using registry::judge;
  const int engine = 40;
  EXPECT_EQ(judge(rec, std::nullopt, engine, false, false), Verdict::Gone);
  auto reused = obs("/opt/agent/bin/agent", {}, 1);
  reused.start = 8;
  EXPECT_EQ(judge(rec, reused, engine, false, false), Verdict::PidReused);
  EXPECT_EQ(judge(rec, obs("/opt/agent/bin/agent", {}, 1), engine, false, false), Verdict::Orphan);
  EXPECT_EQ(judge(rec, obs("/opt//agent/bin/agent", {}, 1), engine, false, false), Verdict::Orphan);
  EXPECT_EQ(judge(rec, obs("/new/agent", {"agent", "--x"}, 1), engine, false, false), Verdict::Orphan)
      << "changed exe, first argument is the program";
  auto node = rec;
  node.program = "node";
  EXPECT_EQ(judge(node, obs("/usr/bin/node22", {"/usr/local/bin/node", "cli.js"}, 1), engine, false, false),
            Verdict::Orphan)
      << "bare node matches a full path's last component";
  auto full = rec;
  full.program = "/usr/local/bin/node";
  EXPECT_EQ(judge(full, obs("/other", {"node", "cli.js"}, 1), engine, false, false), Verdict::Unrecognised);
  EXPECT_EQ(judge(rec, obs("/other", {"a", "b", "c", "agent"}, 1), engine, false, false), Verdict::Unrecognised)
      << "only the first three arguments count";
  EXPECT_EQ(judge(rec, obs("/other", {"a", "b", "agent"}, 1), engine, false, false), Verdict::Orphan);
  EXPECT_EQ(judge(rec, obs(std::nullopt, {}, 1), engine, false, false), Verdict::Unrecognised);
  EXPECT_EQ(judge(rec, obs("/opt/agent/bin/agent", {}, engine), engine, false, false), Verdict::Owned);
  EXPECT_EQ(judge(rec, obs("/opt/agent/bin/agent", {}, std::nullopt), engine, false, false), Verdict::Owned);
  EXPECT_EQ(judge(rec, obs("/opt/agent/bin/agent", {}, 1), engine, true, false), Verdict::Owned);
  EXPECT_EQ(judge(rec, obs("/opt/agent/bin/agent", {}, 1), 1, false, false), Verdict::Orphan)
      << "parent 1 is never the engine";
  EXPECT_EQ(judge(rec, obs("/opt/agent/bin/agent", {}, 1), engine, false, true), Verdict::RefreshPending);
}

TEST(Observe, ZombiesAndCraftedFacts) {
  FakeProc fake;
  fake.add(30, "z", 'Z', 1, 30, 100);
  fake.add(31, "a", 'S', 7, 31, 100, std::string("agent\0--flag\0", 13));
  const auto proc = fake.proc();
  EXPECT_FALSE(registry::observe(30, proc)) << "a zombie counts as gone";
  auto o = registry::observe(31, proc);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->start, 1'001'000'000u);
  EXPECT_EQ(o->ppid, 7);
  EXPECT_EQ(o->arguments, (std::vector<std::string>{"agent", "--flag"}));
  EXPECT_FALSE(o->exe);
}

TEST(Unexpected, EmptyTable) {
  TempDir empty;
  EXPECT_EQ(unexpected_descendants(10, {}, ProcFs(empty.str())),
            std::vector<std::string>{"(the process table can't be read)"});
}

TEST(Unexpected, CraftedGroupMembersAndNames) {
  FakeProc fake;
  fake.add(100, "agent", 'S', 1, 100, 1, std::string("agent\0", 6));
  fake.add(101, "node", 'S', 100, 100, 1, std::string("/usr/bin/node\0/srv/mcp.js\0--stdio\0", 34));
  fake.add(102, "", 'S', 100, 100, 1, std::string("/usr/bin/python3\0x.py\0", 22));
  fake.add(103, "grandchild", 'S', 101, 100, 1);
  fake.add(104, "stray", 'S', 1, 100, 1);
  fake.add(105, "zed", 'Z', 100, 100, 1);
  fake.add(106, "nameless", 'S', 100, 106, 1, std::string("/opt/mcp\0--port\0", 16));
  auto lines = unexpected_descendants(100, {{"mcp.js", {"--stdio"}}, {"/x/mcp", {"--other"}}}, fake.proc());
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"102 python3", "104 stray", "106 nameless"}));
}

// Real processes: a configured MCP server, an unreported child and a grandchild.
TEST(Unexpected, RealChildren) {
  TempDir dir;
  const std::string server = dir.script("mcp-server", "sleep 100 &\nwait\n");
  const std::string agent = dir.script("agent", "'" + server + "' --stdio &\n/bin/sleep 100 &\nwait\n");
  auto child = internal::spawn_blocking({.program = agent, .args = {}, .env_set = {}, .pipe_stdout = false, .pipe_stderr = false,
                                         .detach = internal::BlockingSpawn::Detach::new_group});
  ASSERT_TRUE(child);
  const int root = child->pid;
  std::vector<std::string> lines;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The shells fork before they exec, so the tree settles only once all
  // three are in place; the lines are read after that.
  for (;;) {
    const auto table = ProcFs::system().read();
    const auto below = tree_of(root, table);
    lines = unexpected_descendants(root, {{server, {"--stdio"}}});
    if ((below.size() >= 3 && lines.size() == 1) || std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].ends_with(" sleep")) << lines[0];
  EXPECT_TRUE(unexpected_descendants(root, {{"mcp-server", {"--stdio"}}, {"sleep", {"100"}}}).empty());
  ::kill(-root, SIGKILL);
  internal::reap(root);
}

}  // namespace
}  // namespace quarn::agentproc
