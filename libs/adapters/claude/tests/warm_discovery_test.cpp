// Warm starts and the shared initialize probe, through the real adapter and
// the scripted fake `claude`.
// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/testing/captured_log.h"
#include "session_fixture.h"

namespace quarn::claude::testing {
namespace {

constexpr const char* kTurn =
    "read_until \"type\":\"user\"\n"
    R"(out {"type":"result","subtype":"success","is_error":false,"session_id":"s1","result":"ok"})" "\n"
    "drain\n";

class WarmTest : public SessionTest {
 protected:
  void prewarm(const proto::RunRequest& r) {
    auto done = rt::block_on(runtime_->handle(), harness_->prewarm(r, "chat-1"));
    ASSERT_TRUE(done) << done.error().message();
  }
  void run_warm(const proto::RunRequest& r) {
    start([this, r, c = context()]() { return harness_->run_warm(r, "chat-1", c); });
  }
};

TEST_F(WarmTest, OnlyThePromptDiffersSoTheWarmChildIsTaken) {
  quarn::testing::CapturedLog log("quarn_harness::claude");
  auto r = request(kTurn);
  prewarm(r);
  r.prompt = "something else";
  run_warm(r);
  ASSERT_TRUE(wait_events("\"type\":\"done\""));
  ASSERT_TRUE(finish());
  EXPECT_EQ(log.with("claude warm start taken").size(), 1u);
  EXPECT_EQ(count_of(lines_of(read_file(path("args.log"))), "--start"), 1u);
  auto in = stdin_lines();
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(count_of(in, "initialize"), 1u);
  EXPECT_NE(in[1].find("something else"), std::string::npos);
}

class WarmMismatchTest : public WarmTest, public ::testing::WithParamInterface<bool> {};

// Another model, or the executable now leading to another file: a fresh start.
TEST_P(WarmMismatchTest, StartsAfresh) {
  const bool cli_changed = GetParam();
  quarn::testing::CapturedLog log("quarn_harness::claude");
  const auto link = path("claude");
  std::filesystem::create_symlink(QUARN_FAKE_CLAUDE, link);
  harness_->executable = link;
  auto r = request(kTurn);
  r.model = "claude-opus-4-7";
  prewarm(r);
  if (cli_changed) {
    std::filesystem::copy_file(QUARN_FAKE_CLAUDE, path("claude-copy"));
    std::filesystem::remove(link);
    std::filesystem::create_symlink(path("claude-copy"), link);
  } else {
    r.model = "claude-sonnet-5";
  }
  run_warm(r);
  ASSERT_TRUE(wait_events("\"type\":\"done\""));
  ASSERT_TRUE(finish());
  auto lines = log.with("warm start not used; starting afresh");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string("warm start not used; starting afresh key=chat-1 why=") +
                          (cli_changed ? "\"the CLI changed since\"" : "\"launched otherwise\""));
  EXPECT_EQ(count_of(events(), "\"type\":\"done\""), 1u);
}

INSTANTIATE_TEST_SUITE_P(Claude, WarmMismatchTest, ::testing::Bool());

// Discovery children inherit the engine's environment, so the scenario is set there.
class DiscoveryTest : public SessionTest {
 protected:
  void SetUp() override {
    for (const char* name : {"FAKE_CLAUDE_SCENARIO", "FAKE_CLAUDE_ARGS_LOG", "CLAUDE_CONFIG_DIR"})
      if (const char* v = ::getenv(name)) saved_[name] = v;
    ::setenv("FAKE_CLAUDE_SCENARIO", path("scenario").c_str(), 1);
    ::setenv("FAKE_CLAUDE_ARGS_LOG", path("args.log").c_str(), 1);
    ::setenv("CLAUDE_CONFIG_DIR", path("config").c_str(), 1);
  }
  void TearDown() override {
    for (const char* name : {"FAKE_CLAUDE_SCENARIO", "FAKE_CLAUDE_ARGS_LOG", "CLAUDE_CONFIG_DIR"}) {
      auto it = saved_.find(name);
      if (it == saved_.end()) {
        ::unsetenv(name);
      } else {
        ::setenv(name, it->second.c_str(), 1);
      }
    }
  }
  std::map<std::string, std::string> saved_;
};

TEST_F(DiscoveryTest, ConcurrentDiscoveriesShareOneProbe) {
  std::ofstream(path("scenario")) << "read\n"
      R"(out {"type":"control_response","response":{"subtype":"success","request_id":"other"}})" "\n"
      R"(out {"type":"control_response","response":{"subtype":"success","request_id":"mirravel-light-command-probe","response":)"
      R"({"models":[{"value":"claude-opus-4-7","displayName":"Opus 4.7"}],)"
      R"("commands":[{"name":" review ","description":" d ","argumentHint":"  "},{"name":"   "},7]}}})" "\n"
      "drain\n";
  auto h = harness_;
  auto both = rt::block_on(runtime_->handle(), [](std::shared_ptr<ClaudeHarness> h) -> boost::asio::awaitable<bool> {
    auto a = rt::spawn(h->discover_models());
    auto b = rt::spawn(h->discover_models());
    auto c = rt::spawn(h->discover_commands(std::nullopt));
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    auto rc = co_await c.join();
    EXPECT_TRUE(ra && *ra && !(*ra)->empty()) << (ra ? (!*ra ? ra->error().message() : "") : ra.error().message());
    EXPECT_TRUE(rb && *rb) << (rb && !*rb ? rb->error().message() : "");
    EXPECT_TRUE(rc && *rc);
    if (rc && *rc) {
      EXPECT_EQ((*rc)->size(), 1u);
      EXPECT_EQ((*rc)->at(0).name, "review");
      EXPECT_EQ((*rc)->at(0).description, " d ");
      EXPECT_FALSE((*rc)->at(0).input_hint);
    }
    co_return true;
  }(h));
  EXPECT_TRUE(both);
  EXPECT_EQ(count_of(lines_of(read_file(path("args.log"))), "--start"), 1u);

  // The answer serves for two minutes.
  auto commands = [&] { return rt::block_on(runtime_->handle(), harness_->discover_commands(std::nullopt)); };
  clock_->advance(std::chrono::seconds(60));
  EXPECT_TRUE(commands());
  EXPECT_EQ(count_of(lines_of(read_file(path("args.log"))), "--start"), 1u);
  clock_->advance(std::chrono::seconds(70));
  EXPECT_TRUE(commands());
  EXPECT_EQ(count_of(lines_of(read_file(path("args.log"))), "--start"), 2u);
}

TEST_F(DiscoveryTest, ProbeExitingAtOnceGivesItsCrash) {
  std::ofstream(path("scenario")) << "err boom\nexit 1\n";
  auto r = rt::block_on(runtime_->handle(), harness_->discover_commands(dir_.path()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "claude exited unexpectedly (exit code 1): boom before answering the initialize control request");
}

TEST_F(DiscoveryTest, SilentProbeTimesOut) {
  std::ofstream(path("scenario")) << "sleep 600000\n";
  std::optional<std::string> error;
  std::atomic<bool> finished = false;
  const auto t0 = clock_->now();
  rt::spawn(runtime_->handle(), [](std::shared_ptr<ClaudeHarness> h, std::filesystem::path dir, std::optional<std::string>* error,
                                   std::atomic<bool>* finished) -> boost::asio::awaitable<void> {
    auto r = co_await h->discover_commands(dir);
    if (!r) *error = r.error().message();
    finished->store(true);
  }(harness_, dir_.path(), &error, &finished));
  ASSERT_TRUE(eventually([&] { return clock_->next_deadline() == t0 + std::chrono::seconds(25); }));
  clock_->advance(std::chrono::seconds(25));
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "Claude initialize timed out after 25s");
}

}  // namespace
}  // namespace quarn::claude::testing

namespace quarn::claude {
namespace {

TEST(ClaudeProbe, TimeoutMessageRedactsTheTail) {
  EXPECT_EQ(probe_timeout_message(std::nullopt), "Claude initialize timed out after 25s");
  const std::string msg = probe_timeout_message("Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123");
  EXPECT_TRUE(msg.starts_with("Claude initialize timed out after 25s: ")) << msg;
  EXPECT_EQ(msg.find("abcdefghijklmnopqrstuvwxyz0123"), std::string::npos) << msg;
}

}  // namespace
}  // namespace quarn::claude
