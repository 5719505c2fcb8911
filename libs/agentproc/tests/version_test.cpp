#include "agentproc/version.h"

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agentproc/executable.h"
#include "agentproc_test_util.h"
#include "rt/clock.h"

namespace quarn::agentproc {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(ParseVersion, AcceptsAndRefusesTokens) {
  struct Case {
    std::string_view output;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"claude 2.1.3 (Claude Code)", "2.1.3"},
      {"v3.4.0", "3.4.0"},
      {"(1.2.3)", "1.2.3"},
      {"0.46.0-alpha.2", "0.46.0-alpha.2"},
      {"1.0.0+build.5", "1.0.0+build.5"},
      {"tool v2.0.0-beta.1, built today", "2.0.0-beta.1"},
      {"vv1.2.3\n", "1.2.3"},
      {"2.1", std::nullopt},
      {"1.02.3", std::nullopt},
      {"version=1.2.3", std::nullopt},
      {"", std::nullopt},
      {"no version here\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parse_version(c.output);
    ASSERT_EQ(v.has_value(), c.version.has_value()) << c.output;
    if (v) {
      EXPECT_EQ(v->to_string(), *c.version) << c.output;
    }
  }
}

// A cache on a manual clock with a short probe budget.
struct CacheFixture : ::testing::Test {
  TempDir dir;
  rt::ManualClock clock;
  VersionCache cache{VersionProbeSettings{.budget = 5s}, [this] { return clock.now(); }};
  // For programs that must run out of their budget.
  VersionCache short_cache{VersionProbeSettings{.budget = 400ms}, [this] { return clock.now(); }};

  // A fake that counts its runs in `<name>.runs` and then runs `body`.
  std::string fake(const std::string& name, const std::string& body) {
    return dir.script("bin/" + name, "echo run >> '" + dir.str() + "/" + name + ".runs'\n" + body);
  }
  int runs(const std::string& name) { return testing::line_count(dir, name + ".runs"); }
};

TEST_F(CacheFixture, VersionOnStandardErrorIsFound) {
  auto exe = fake("tool", "echo 'tool 1.4.2' >&2\n");
  auto v = cache.version(exe);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->to_string(), "1.4.2");
  EXPECT_EQ(cache.version(exe)->to_string(), "1.4.2");
  EXPECT_EQ(runs("tool"), 1);
}

TEST_F(CacheFixture, FailedRunIsRememberedForItsWindow) {
  auto exe = fake("bad", "echo 1.2.3\nexit 1\n");
  EXPECT_FALSE(cache.version(exe));
  clock.advance(59s);
  EXPECT_FALSE(cache.version(exe));
  EXPECT_EQ(runs("bad"), 1);
  clock.advance(1s);
  EXPECT_FALSE(cache.version(exe));
  EXPECT_EQ(runs("bad"), 2);
}

TEST_F(CacheFixture, SleepingProgramIsKilledWithItsGroupAtTheBudget) {
  auto exe = fake("slow", "sleep 100 &\necho $! > '" + dir.str() + "/slow.child'\nsleep 100\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(short_cache.version(exe));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const int child = testing::read_pid(dir, "slow.child");
  ASSERT_GT(child, 0);
  EXPECT_TRUE(testing::wait_gone(child));
  clock.advance(29s);
  EXPECT_FALSE(short_cache.version(exe));
  EXPECT_EQ(runs("slow"), 1);
  clock.advance(1s);
  EXPECT_FALSE(short_cache.version(exe));
  EXPECT_EQ(runs("slow"), 2);
}

TEST_F(CacheFixture, BackgroundChildHoldingTheOutputDoesNotHideTheVersion) {
  auto exe = fake("quick", "sleep 100 &\necho 'quick 3.0.1'\nexit 0\n");
  auto v = cache.version(exe);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->to_string(), "3.0.1");
}

// A grandchild in a session of its own outlives the group kill and holds the
// pipes: the probe ends at its budget and leaves no reader behind.
TEST_F(CacheFixture, PipeHeldOutsideTheGroupLeavesNoThreadBehind) {
  // The version is printed once the session of its own is set up.
  const std::string pids = dir.str() + "/held.child";
  auto exe = fake("held", "n=$(cat '" + pids + "' 2>/dev/null | wc -l)\n" +
                              "setsid sh -c 'echo $$ >> \"$0\"; exec sleep 100' '" + pids + "' &\n" +
                              "while [ \"$(cat '" + pids + "' | wc -l)\" -le \"$n\" ]; do sleep 0.01; done\n" +
                              "echo 'held 1.0.0'\n");
  const int threads = testing::thread_count();
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(short_cache.version(exe));
    clock.advance(30s);
  }
  EXPECT_LE(testing::thread_count(), threads) << "no reader thread left behind";
  EXPECT_EQ(runs("held"), 2);
  std::istringstream held(dir.read("held.child"));
  for (int pid = 0; held >> pid;) {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
}

TEST_F(CacheFixture, LinksToOneFileShareOneProbeAndInvalidationByEitherName) {
  auto real = fake("real", "echo 2.0.0\n");
  auto a = dir.path() / "a";
  auto b = dir.path() / "b";
  std::filesystem::create_symlink(real, a);
  std::filesystem::create_symlink(real, b);
  EXPECT_EQ(cache.version(a.string())->to_string(), "2.0.0");
  EXPECT_EQ(cache.version(b.string())->to_string(), "2.0.0");
  EXPECT_EQ(runs("real"), 1);
  cache.invalidate({"b"});
  EXPECT_EQ(cache.version(a.string())->to_string(), "2.0.0");
  EXPECT_EQ(runs("real"), 2);
}

TEST_F(CacheFixture, ReplacedFileIsProbedAgain) {
  auto exe = fake("upd", "echo 1.0.0\n");
  EXPECT_EQ(cache.version(exe)->to_string(), "1.0.0");
  fake("upd", "echo 1.1.0 # a longer file\n");
  EXPECT_EQ(cache.version(exe)->to_string(), "1.1.0");
  EXPECT_EQ(runs("upd"), 2);
}

TEST_F(CacheFixture, InvalidationDuringAProbeWins) {
  auto exe = fake("racy", "touch '" + dir.str() + "/racy.started'\nsleep 0.3\necho 5.0.0\n");
  std::optional<base::Version> seen;
  std::thread caller([&] { seen = cache.version(exe); });
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!dir.exists("racy.started") && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
  cache.invalidate({"racy"});
  caller.join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->to_string(), "5.0.0");
  EXPECT_EQ(cache.version(exe)->to_string(), "5.0.0");
  EXPECT_EQ(runs("racy"), 2);
}

TEST_F(CacheFixture, MissingFileIsNotCached) {
  EXPECT_FALSE(cache.version(dir.str() + "/nothing"));
}

TEST(BinaryHint, NamesUnknownVersion) {
  TempDir dir;
  auto exe = dir.script("mute", "exit 0\n");
  EXPECT_EQ(binary_hint(exe), exe + " (version unknown)");
  EXPECT_EQ(binary_hint(dir.str() + "/gone"), dir.str() + "/gone (version unknown)");
}

// The newest of several installations wins.
struct LookupFixture : CacheFixture {
  LookupContext ctx(std::string engine_path, std::optional<std::string> login = std::nullopt) {
    LookupContext c;
    c.engine_path = std::move(engine_path);
    c.login_path = std::move(login);
    c.versions = &cache;
    return c;
  }
};

TEST_F(LookupFixture, HighestVersionWins) {
  dir.script("one/agent", "echo 1.2.3\n");
  auto newer = dir.script("two/agent", "echo 1.10.0\n");
  EXPECT_EQ(find_on_paths("agent", {}, ctx(dir.str() + "/one:" + dir.str() + "/two")), newer);

  dir.script("pre/tool", "echo 2.0.0-beta.1\n");
  auto release = dir.script("rel/tool", "echo 2.0.0\n");
  EXPECT_EQ(find_on_paths("tool", {}, ctx(dir.str() + "/pre:" + dir.str() + "/rel")), release);

  auto first = dir.script("b1/x", "echo 1.4.0\n");
  dir.script("b2/x", "echo 1.4.0+build5\n");
  EXPECT_EQ(find_on_paths("x", {}, ctx(dir.str() + "/b1:" + dir.str() + "/b2")), first);

  dir.script("n1/y", "echo nothing\n");
  auto valid = dir.script("n2/y", "echo 0.1.0\n");
  EXPECT_EQ(find_on_paths("y", {}, ctx(dir.str() + "/n1:" + dir.str() + "/n2")), valid);

  auto none1 = dir.script("m1/z", "echo nothing\n");
  dir.script("m2/z", "echo still nothing\n");
  EXPECT_EQ(find_on_paths("z", {}, ctx(dir.str() + "/m1:" + dir.str() + "/m2")), none1);
}

TEST_F(LookupFixture, LinksToOneFileGiveOneCandidateAndOneProbe) {
  auto real = fake("agent", "echo 3.0.0\n");
  dir.sub("l1");
  dir.sub("l2");
  std::filesystem::create_symlink(real, dir.path() / "l1/agent");
  std::filesystem::create_symlink(real, dir.path() / "l2/agent");
  // Only one distinct program: returned without being run, with the first folder's text.
  EXPECT_EQ(find_on_paths("agent", {}, ctx(dir.str() + "/l1:" + dir.str() + "/l2")), dir.str() + "/l1/agent");
  EXPECT_EQ(runs("agent"), 0);
  dir.script("other/agent", "echo 1.0.0\n");
  EXPECT_EQ(find_on_paths("agent", {}, ctx(dir.str() + "/l1:" + dir.str() + "/l2:" + dir.str() + "/other")),
            dir.str() + "/l1/agent");
  EXPECT_EQ(runs("agent"), 1);
}

}  // namespace
}  // namespace quarn::agentproc

namespace quarn::agentproc {
namespace {

TEST_F(CacheFixture, ConcurrentCallersShareOneProbe) {
  auto exe = fake("shared", "sleep 0.2\necho 4.2.0\n");
  std::vector<std::optional<base::Version>> seen(4);
  std::vector<std::thread> callers;
  for (auto& slot : seen) callers.emplace_back([&, s = &slot] { *s = cache.version(exe); });
  for (auto& t : callers) t.join();
  for (const auto& v : seen) {
    ASSERT_TRUE(v);
    EXPECT_EQ(v->to_string(), "4.2.0");
  }
  EXPECT_EQ(runs("shared"), 1);
}

}  // namespace
}  // namespace quarn::agentproc
