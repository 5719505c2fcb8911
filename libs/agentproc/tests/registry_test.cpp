#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "agentproc/descendants.h"
#include "agentproc/executable.h"
#include "agentproc/internal/blocking_child.h"
#include "agentproc/owned.h"
#include "agentproc/refresh_lock.h"
#include "agentproc/registry.h"
#include "agentproc/sweep.h"
#include "agentproc/tree.h"
#include "agentproc_test_util.h"
#include "base/log/logger.h"
#include "rt/task.h"
#include "rt/time.h"

namespace quarn::agentproc {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Collects what one log target writes while it lives.
class LogCapture {
 public:
  explicit LogCapture(const char* target) : lg_(log::logger(target)) {
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    level_ = lg_->level();
    lg_->set_level(spdlog::level::debug);
    lg_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    lg_->sinks().pop_back();
    lg_->set_level(level_);
  }
  int count(std::string_view text) const {
    int n = 0;
    for (const auto& line : sink_->last_formatted()) n += line.find(text) != std::string::npos;
    return n;
  }
  std::string all() const {
    std::string out;
    for (const auto& line : sink_->last_formatted()) out += line;
    return out;
  }

 private:
  std::shared_ptr<spdlog::logger> lg_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum level_;
};

struct RuntimeFixture : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  rt::Handle handle() { return runtime.handle(); }
  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    return rt::block_on(runtime.handle(), std::move(body));
  }
};

rt::Command sleeper(std::string seconds = "30") {
  rt::Command cmd{.program = "/bin/sleep", .args = {std::move(seconds)}};
  cmd.stdin_mode = rt::Stdio::null;
  cmd.stdout_mode = rt::Stdio::null;
  cmd.stderr_mode = rt::Stdio::null;
  return cmd;
}

using Ledger = RuntimeFixture;

TEST_F(Ledger, FileFollowsSpawnsAndForgets) {
  ASSERT_TRUE(registry::this_engine());
  TempDir data;
  const auto path = registry::ledger_path(data.path(), *registry::this_engine());
  EXPECT_EQ(path.filename().string(), std::to_string(::getpid()) + "-" +
                                          std::to_string(registry::this_engine()->start) + ".json");
  auto unrecorded = registry::spawn(handle(), sleeper());
  ASSERT_TRUE(unrecorded);
  {
    auto first = registry::attach(data.path());
    EXPECT_FALSE(std::filesystem::exists(path)) << "nothing to write until a child is recorded";
    auto second = registry::attach(data.str() + "/./");
    auto cmd = sleeper();
    owned::configure(cmd);
    auto child = registry::spawn(handle(), cmd);
    ASSERT_TRUE(child);
    const std::string text = data.read("agent-processes/" + path.filename().string());
    EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with("{\"engine\":{\"pid\":" + std::to_string(::getpid()) + ",\"start\":")) << text;
    const std::string agent = "{\"pid\":" + std::to_string(child->pid()) + ",\"start\":";
    const auto at = text.find(",\"agents\":[" + agent);
    ASSERT_NE(at, std::string::npos) << text;
    const std::string record = text.substr(text.find(agent));
    EXPECT_NE(record.find(",\"exe\":\""), std::string::npos);
    EXPECT_LT(record.find("\"exe\""), record.find("\"program\":\"/bin/sleep\""));
    EXPECT_LT(record.find("\"program\""), record.find("\"pgid\":" + std::to_string(child->pid())));
    EXPECT_LT(record.find("\"pgid\""), record.find("\"claude_config\""));
    EXPECT_EQ(record.find("\"cwd\""), std::string::npos);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data.path() / "agent-processes"), {}), 1);
    auto decoded = registry::decode_ledger(text);
    ASSERT_TRUE(decoded) << decoded.error().message();
    ASSERT_EQ(decoded->agents.size(), 1u);
    EXPECT_EQ(decoded->agents[0].pid, child->pid());

    child->kill();
    registry::forget(child->pid());
    EXPECT_FALSE(std::filesystem::exists(path)) << "forgetting the last agent removes the file";
    registry::forget(child->pid());
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  unrecorded->kill();
}

TEST_F(Ledger, DetachKeepsTheFileWhileAgentsRun) {
  TempDir data;
  const auto path = registry::ledger_path(data.path(), *registry::this_engine());
  auto child = registry::spawn(handle(), sleeper());
  ASSERT_TRUE(child);
  {
    auto cmd = sleeper();
    cmd.cwd = data.str();
    auto recorded = std::optional<rt::Child>();
    {
      auto attached = registry::attach(data.path());
      recorded.emplace(std::move(*registry::spawn(handle(), cmd)));
      EXPECT_NE(data.read("agent-processes/" + path.filename().string()).find("\"cwd\":\"" + data.str() + "\""),
                std::string::npos);
    }
    EXPECT_TRUE(std::filesystem::exists(path)) << "an agent still runs";
    recorded->kill();
    registry::forget(recorded->pid());
  }
  child->kill();
}

TEST_F(Ledger, FailedWriteLeavesNoTemporaryFile) {
  TempDir data;
  const auto path = data.path() / "agent-processes" / "1-2.json";
  std::filesystem::create_directories(path);  // a folder where the file should go
  registry::Ledger ledger{{1, 2}, {registry::Record{.pid = 3, .start = 4, .exe = "/x", .program = "x", .pgid = 3,
                                                    .cwd = std::nullopt, .claude_config = "/c"}}};
  EXPECT_FALSE(registry::write_ledger(path, ledger));
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
  ledger.agents[0].exe = "/bad\xff";
  const auto other = data.path() / "agent-processes" / "5-6.json";
  EXPECT_FALSE(registry::write_ledger(other, ledger));
  EXPECT_FALSE(std::filesystem::exists(other.string() + ".tmp"));
  EXPECT_FALSE(std::filesystem::exists(other));
}

TEST(LedgerCodec, ReadingRules) {
  const std::string ok = R"({"engine":{"pid":1,"start":2,"x":0},"agents":[{"pid":3,"start":4,"exe":"/e","pgid":3,"cwd":null,"claude_config":"/c"}]} )";
  auto l = registry::decode_ledger(ok);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->agents[0].program, "");
  EXPECT_FALSE(l->agents[0].cwd);
  for (std::string bad : {R"({"agents":[]})", R"({"engine":{"pid":1,"start":2},"agents":[]} x)",
                          R"({"engine":{"pid":1,"start":-2},"agents":[]})", "{broken",
                          R"({"engine":{"pid":1,"start":2},"engine":{"pid":1,"start":2},"agents":[]})"}) {
    EXPECT_FALSE(registry::decode_ledger(bad)) << bad;
  }
}

TEST(ClaudeConfig, ChildSeesTheRule) {
  rt::Command cmd;
  cmd.env.emplace_back("CLAUDE_CONFIG_DIR", "/cfg");
  cmd.env_remove.emplace_back("CLAUDE_SECURESTORAGE_CONFIG_DIR");
  EXPECT_EQ(registry::child_claude_config(cmd), "/cfg");
  cmd.env.emplace_back("CLAUDE_SECURESTORAGE_CONFIG_DIR", "");
  EXPECT_EQ(registry::child_claude_config(cmd), home_or_current_dir() + "/.claude");
  EXPECT_EQ(refresh_lock::config_dir(std::nullopt, "/b"), "/b");
  EXPECT_EQ(refresh_lock::config_dir("/a", "/b"), "/a");
}

using Owned = RuntimeFixture;

TEST_F(Owned, ConfiguredChildSeesACleanEnvironment) {
  ::setenv("CLAUDECODE", "1", 1);
  ::setenv("CLAUDE_CODE_SESSION_ID", "s", 1);
  ::setenv("CLAUDE_CODE_SESSION_IDX", "kept", 1);
  rt::Command cmd{.program = "/usr/bin/env"};
  cmd.stdin_mode = rt::Stdio::null;
  cmd.stderr_mode = rt::Stdio::null;
  owned::configure(cmd);
  auto child = registry::spawn(handle(), cmd);
  ::unsetenv("CLAUDECODE");
  ::unsetenv("CLAUDE_CODE_SESSION_ID");
  ::unsetenv("CLAUDE_CODE_SESSION_IDX");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->process_group(), child->pid());
  auto out = child->take_stdout();
  const std::string env = run([&]() -> boost::asio::awaitable<std::string> { co_return co_await rt::read_to_end(*out); }());
  EXPECT_EQ(env.find("CLAUDECODE="), std::string::npos);
  EXPECT_EQ(env.find("CLAUDE_CODE_SESSION_ID="), std::string::npos);
  EXPECT_NE(env.find("CLAUDE_CODE_SESSION_IDX=kept"), std::string::npos);
  EXPECT_NE(env.find("CLAUDE_CODE_ENTRYPOINT=mirravel\n"), std::string::npos);
}

struct StubbornAgent {
  TempDir dir;
  rt::Command cmd() {
    rt::Command c{.program = QUARN_FAKE_AGENT, .args = {dir.str() + "/children"}};
    c.stdin_mode = rt::Stdio::null;
    c.stdout_mode = rt::Stdio::null;
    c.stderr_mode = rt::Stdio::null;
    owned::configure(c);
    return c;
  }
  std::pair<int, int> children() {
    EXPECT_TRUE(testing::wait_file(dir, "children"));
    std::istringstream in(dir.read("children"));
    int a = 0, b = 0;
    in >> a >> b;
    return {a, b};
  }
};

TEST_F(Owned, DropKillsTheGroupAtOnceAndForgets) {
  TempDir data;
  auto attached = registry::attach(data.path());
  StubbornAgent agent;
  auto started = registry::spawn(handle(), agent.cmd());
  ASSERT_TRUE(started);
  const int pid = started->pid();
  std::optional<owned::Child> child;
  child.emplace(handle(), std::move(*started));
  auto [group_child, session_child] = agent.children();
  ASSERT_EQ(registry::agents().size(), 1u);
  child.reset();
  EXPECT_TRUE(testing::wait_gone(pid));
  EXPECT_TRUE(testing::wait_gone(group_child));
  EXPECT_TRUE(registry::agents().empty());
  EXPECT_FALSE(testing::process_gone(session_child)) << "a new session is out of the group's reach";
  ::kill(session_child, SIGKILL);
}

TEST_F(Owned, ShutdownWithoutGraceStillReapsAndEndsDescendants) {
  StubbornAgent agent;
  auto started = registry::spawn(handle(), agent.cmd());
  ASSERT_TRUE(started);
  owned::Child child(handle(), std::move(*started));
  auto [group_child, session_child] = agent.children();
  run(child.shutdown(0ms));
  EXPECT_TRUE(child.inner().exit_status());
  EXPECT_TRUE(testing::wait_gone(group_child));
  EXPECT_TRUE(testing::wait_gone(session_child)) << "found by its parent link before any signal";
}

using Trees = RuntimeFixture;

TEST_F(Trees, KillDescendantsChecksStartTimesAndSignalsGroups) {
  auto lone = registry::spawn(handle(), sleeper());
  ASSERT_TRUE(lone);
  const auto start = ProcFs::system().start_time(lone->pid());
  ASSERT_TRUE(start);
  run(kill_descendants(50ms, {Tracked{lone->pid(), *start + 1}}));
  EXPECT_FALSE(lone->try_wait()) << "a changed start time is never signalled";

  // A group leader with a member that is not its descendant.
  TempDir dir;
  auto leader_cmd = rt::Command{.program = "/bin/sh", .args = {"-c", "sleep 30 & echo $! > '" + dir.str() + "/m'; wait"}};
  leader_cmd.stdin_mode = rt::Stdio::null;
  leader_cmd.stdout_mode = rt::Stdio::null;
  auto leader = registry::spawn(handle(), leader_cmd);
  ASSERT_TRUE(leader);
  ASSERT_TRUE(testing::wait_file(dir, "m"));
  const int member = testing::read_pid(dir, "m");
  run(kill_descendants(300ms, {Tracked{leader->pid(), ProcFs::system().start_time(leader->pid())}}));
  EXPECT_TRUE(testing::wait_gone(member));
  run([&]() -> boost::asio::awaitable<void> { co_await leader->wait_exit(); }());
  lone->kill();
  run(kill_descendants(10ms, {}));
}

TEST_F(Trees, TerminateChildOfAnExitedChild) {
  auto cmd = rt::Command{.program = "/bin/true"};
  auto child = registry::spawn(handle(), cmd);
  ASSERT_TRUE(child);
  run([&]() -> boost::asio::awaitable<void> {
    co_await rt::sleep_for(50ms);
    co_await terminate_child(1s, *child);
  }());
  EXPECT_TRUE(child->exit_status());
  run(terminate_child(1s, *child));  // already reaped: nothing happens
}

using Sweep = RuntimeFixture;

registry::SweepSettings quick() {
  registry::SweepSettings s;
  s.grace = 300ms;
  s.limit = 400ms;
  s.refresh_poll = 50ms;
  return s;
}

TEST_F(Sweep, EndsTheAgentsOfAKilledEngine) {
  TempDir data;
  TempDir agent_dir;
  auto engine = internal::spawn_blocking({.program = QUARN_FAKE_ENGINE,
                                          .args = {data.str(), QUARN_FAKE_AGENT, agent_dir.str() + "/children"},
                                          .env_set = {},
                                          .pipe_stdout = true,
                                          .pipe_stderr = false,
                                          .detach = internal::BlockingSpawn::Detach::new_group});
  ASSERT_TRUE(engine);
  internal::OutputPipe out(std::move(engine->out));
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (out.data().find('\n') == std::string::npos && out.open() && std::chrono::steady_clock::now() < end) {
    internal::pump({&out}, 20ms);
  }
  ASSERT_TRUE(out.data().starts_with("agent ")) << out.data();
  const int agent = std::stoi(out.data().substr(6));
  ASSERT_TRUE(testing::wait_file(agent_dir, "children"));
  std::istringstream kids(agent_dir.read("children"));
  int group_child = 0, session_child = 0;
  kids >> group_child >> session_child;
  ::kill(engine->pid, SIGKILL);
  internal::reap(engine->pid);

  // A live engine's ledger, an unreadable one, a stray temp file and other entries.
  auto live = registry::spawn(handle(), sleeper());
  ASSERT_TRUE(live);
  const registry::Engine live_engine{live->pid(), *ProcFs::system().start_time(live->pid())};
  const std::string live_name = registry::ledger_file_name(live_engine);
  const std::string live_text = *registry::encode_ledger(
      {live_engine, {registry::Record{.pid = live->pid(), .start = live_engine.start, .exe = "/bin/sleep",
                                      .program = "sleep", .pgid = live->pid(), .cwd = std::nullopt,
                                      .claude_config = "/c"}}});
  data.write("agent-processes/" + live_name, live_text);
  data.write("agent-processes/" + live_name + ".tmp", "partial");
  data.write("agent-processes/" + std::to_string(live_engine.pid) + "-" + std::to_string(live_engine.start + 1) +
                 ".json",
             "{broken");
  data.write("agent-processes/1-1.json.tmp", "stale");
  // An engine that runs but whose ledger reads as broken (say mid-way through a change) keeps it.
  auto busy = registry::spawn(handle(), sleeper());
  ASSERT_TRUE(busy);
  const std::string busy_name =
      registry::ledger_file_name({busy->pid(), *ProcFs::system().start_time(busy->pid())});
  data.write("agent-processes/" + busy_name, "{broken");
  data.write("agent-processes/notes.txt", "keep");
  data.sub("agent-processes/folder");

  LogCapture logs("quarn::agentproc::sweep");
  auto outcome = run(registry::sweep(data.path(), quick()));
  ASSERT_EQ(outcome.size(), 1u);
  EXPECT_EQ(outcome[0], std::make_pair(agent, registry::Verdict::Orphan));
  EXPECT_TRUE(testing::wait_gone(agent));
  EXPECT_TRUE(testing::wait_gone(group_child));
  EXPECT_TRUE(testing::wait_gone(session_child));
  EXPECT_EQ(logs.count("ended an agent its engine left running"), 1) << logs.all();
  EXPECT_EQ(logs.count("unreadable agent ledger; removed"), 1) << logs.all();
  EXPECT_EQ(data.read("agent-processes/" + live_name), live_text) << "a live engine's ledger stays byte for byte";
  EXPECT_TRUE(data.exists("agent-processes/" + live_name + ".tmp")) << "a live engine's write is left alone";
  EXPECT_FALSE(data.exists("agent-processes/1-1.json.tmp"));
  EXPECT_EQ(data.read("agent-processes/" + busy_name), "{broken");
  busy->kill();
  EXPECT_TRUE(data.exists("agent-processes/notes.txt"));
  EXPECT_TRUE(data.exists("agent-processes/folder"));
  std::size_t ledgers = 0;
  for (auto& e : std::filesystem::directory_iterator(data.path() / "agent-processes")) {
    ledgers += e.path().extension() == ".json";
  }
  EXPECT_EQ(ledgers, 2u) << "the dead engine's ledger and the broken one are gone";
  EXPECT_FALSE(testing::process_gone(live->pid()));
  live->kill();
  EXPECT_TRUE(run(registry::sweep(data.path() / "nothing", quick())).empty());
}

TEST_F(Sweep, RefreshInFlightPastTheLimitSignalsNothing) {
  TempDir claude;
  claude.write(".oauth_refresh.lock", "");
  auto agent = registry::spawn(handle(), sleeper());
  ASSERT_TRUE(agent);
  const auto start = ProcFs::system().start_time(agent->pid());
  ASSERT_TRUE(start);
  const registry::Record record{.pid = agent->pid(), .start = *start, .exe = "/bin/sleep", .program = "sleep",
                                .pgid = agent->pid(), .cwd = std::nullopt, .claude_config = claude.str()};
  LogCapture logs("quarn::agentproc::refresh_lock");
  // The engine pid is this test's parent's view: a dead engine whose pid is not the agent's parent.
  // The argument vector shows up a moment after the start.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (ProcFs::system().arguments(agent->pid()).value_or(std::vector<std::string>{}).empty() &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  const auto verdict = run(registry::end(record, 1, 999999, quick()));
  EXPECT_EQ(verdict, registry::Verdict::RefreshPending);
  EXPECT_EQ(logs.count("waiting for an in-flight Claude login refresh to be saved"), 1) << logs.all();
  EXPECT_EQ(logs.count("Claude login refresh still in flight; proceeding"), 1) << logs.all();
  EXPECT_FALSE(agent->try_wait()) << "nothing was signalled";
  agent->kill();
}

}  // namespace
}  // namespace quarn::agentproc

namespace quarn::agentproc {
namespace {

using Priority = RuntimeFixture;

TEST_F(Priority, BackgroundBandAndBackWithDescendants) {
  TempDir dir;
  auto cmd = rt::Command{.program = "/bin/sh", .args = {"-c", "sleep 30 & echo $! > '" + dir.str() + "/kid'; wait"}};
  cmd.stdin_mode = rt::Stdio::null;
  cmd.stdout_mode = rt::Stdio::null;
  auto warm = registry::spawn(handle(), cmd);
  ASSERT_TRUE(warm);
  ASSERT_TRUE(testing::wait_file(dir, "kid"));
  const int kid = testing::read_pid(dir, "kid");
  set_background_priority(warm->pid(), true);
  set_background_priority(kid, true);
  EXPECT_EQ(::sched_getscheduler(warm->pid()), SCHED_BATCH);
  EXPECT_EQ(::sched_getscheduler(kid), SCHED_BATCH);
  restore_priority(handle(), std::nullopt);
  restore_priority(handle(), warm->pid());
  EXPECT_EQ(::sched_getscheduler(warm->pid()), SCHED_OTHER) << "the agent itself at once";
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (::sched_getscheduler(kid) != SCHED_OTHER && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(::sched_getscheduler(kid), SCHED_OTHER) << "its descendants in the background";
  warm->kill();

  LogCapture logs("quarn::agentproc::priority");
  set_background_priority(999999999, true);
  EXPECT_EQ(logs.count("warm start priority not changed pid=999999999 on=true"), 1) << logs.all();
}

}  // namespace
}  // namespace quarn::agentproc

namespace quarn::agentproc {
namespace {

TEST_F(Trees, StubbornChildIsKilledAfterTheGraceAndItsTreeWithIt) {
  StubbornAgent agent;
  auto child = registry::spawn(handle(), agent.cmd());
  ASSERT_TRUE(child);
  auto [group_child, session_child] = agent.children();
  run(stop_agent(handle(), {}, 200ms, *child));
  ASSERT_TRUE(child->exit_status());
  EXPECT_EQ(child->exit_status()->signal, SIGKILL);
  EXPECT_TRUE(testing::wait_gone(group_child));
  EXPECT_TRUE(testing::wait_gone(session_child));

  auto polite = registry::spawn(handle(), sleeper());
  ASSERT_TRUE(polite);
  run(terminate_child(5s, *polite));
  EXPECT_EQ(polite->exit_status()->signal, SIGTERM) << "ended by SIGTERM well before the grace";
}

}  // namespace
}  // namespace quarn::agentproc

namespace quarn::agentproc {
namespace {

TEST_F(Ledger, AttachingWhileAgentsRunWritesAtOnce) {
  TempDir first, second;
  auto a = registry::attach(first.path());
  auto child = registry::spawn(handle(), sleeper());
  ASSERT_TRUE(child);
  const auto name = registry::ledger_file_name(*registry::this_engine());
  {
    auto b = registry::attach(second.path());
    EXPECT_EQ(second.read("agent-processes/" + name), first.read("agent-processes/" + name));
  }
  EXPECT_TRUE(second.exists("agent-processes/" + name)) << "kept while the agent runs";
  child->kill();
  registry::forget(child->pid());
  EXPECT_FALSE(first.exists("agent-processes/" + name));
}

TEST_F(Trees, PsStandsInForAnUnreadableTable) {
  auto child = registry::spawn(handle(), rt::Command{.program = "/bin/sh", .args = {"-c", "sleep 30 & wait"}});
  ASSERT_TRUE(child);
  TempDir empty;
  const ProcFs unreadable(empty.str());
  std::vector<Tracked> tree;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (tree.empty() && std::chrono::steady_clock::now() < until) {
    tree = run(collect_tree(handle(), child->pid(), &unreadable));
  }
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_FALSE(tree[0].start) << "ps rows carry no start time when /proc can't say";
  EXPECT_TRUE(is_live(tree[0]));
  child->kill();
  ::kill(tree[0].pid, SIGKILL);
}

TEST(SweepInBackground, RunsOnItsOwnThread) {
  TempDir data;
  data.write("agent-processes/1-1.json.tmp", "stale");
  registry::sweep_in_background(data.path());
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (data.exists("agent-processes/1-1.json.tmp") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_FALSE(data.exists("agent-processes/1-1.json.tmp"));
}

}  // namespace
}  // namespace quarn::agentproc
