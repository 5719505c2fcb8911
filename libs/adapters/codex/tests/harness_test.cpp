// The harness and its app server against the scripted fake `codex`.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "adapters/codex/app_server.h"
#include "adapters/codex/codex_harness.h"
#include "base/testing/captured_log.h"
#include "base/testing/temp_dir.h"
#include "harness/child_env.h"
#include "rt/clock.h"
#include "fake_codex_util.h"
#include "runtime_util.h"
#include "test_util.h"

namespace quarn::codex {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using harness::HarnessError;

class CodexHarnessTest : public test::RuntimeTest {
 protected:
  std::shared_ptr<CodexHarness> codex = std::make_shared<CodexHarness>();

  std::expected<std::vector<harness::EventItem>, HarnessError> run_to_end(proto::RunRequest r) {
    return run([&]() -> awaitable<std::expected<std::vector<harness::EventItem>, HarnessError>> {
      harness::RunContext context;
      auto started = codex->run(std::move(r), std::move(context));
      auto stream = co_await std::move(started);
      if (!stream) co_return std::unexpected(stream.error());
      auto draining = drain(std::move(*stream));
      auto events = co_await std::move(draining);
      co_return events;
    }());
  }
};

TEST(CodexVersion, MinimumIsZeroPointOneFortySix) {
  auto v = [](std::string_view t) { return std::optional<base::Version>(*base::Version::parse(t)); };
  EXPECT_EQ(check_codex_version(v("0.145.9")).error().message(),
            "harness protocol error: Codex CLI 0.145.9 is too old; update it to 0.146.0 or newer (npm install -g "
            "@openai/codex@latest)");
  EXPECT_FALSE(check_codex_version(v("0.146.0-beta.1")));
  EXPECT_TRUE(check_codex_version(v("0.146.0")));
  EXPECT_TRUE(check_codex_version(v("0.146.1")));
  EXPECT_TRUE(check_codex_version(v("1.0.0")));
  EXPECT_TRUE(check_codex_version(std::nullopt));
}

TEST_F(CodexHarnessTest, RunChecksTheVersionOfTheFoundProgram) {
  {
    FakeCodex fake("0.145.9");
    auto r = run_to_end(request_in(fake.work()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "harness protocol error: Codex CLI 0.145.9 is too old; update it to 0.146.0 or newer (npm install -g "
              "@openai/codex@latest)");
    EXPECT_EQ(fake.starts(), 0u);
  }
  {
    FakeCodex fake("0.146.0-beta.1");
    EXPECT_FALSE(run_to_end(request_in(fake.work())));
  }
  for (std::string version : {"0.146.0", ""}) {
    FakeCodex fake(version, kTurnCompletes);
    auto r = run_to_end(request_in(fake.work()));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(fake.starts(), 1u);
    // The handshake went out with the opt-out list, then "initialized".
    const auto record = fake.record();
    EXPECT_NE(record.find(R"("method":"initialize","params":{"clientInfo":{"name":"mirravel-native","title":"Mirravel","version":"0.3.8"})"),
              std::string::npos)
        << record;
    EXPECT_NE(record.find(R"("optOutNotificationMethods":["turn/diff/updated","item/fileChange/outputDelta"])"),
              std::string::npos);
  }
}

TEST_F(CodexHarnessTest, CommandRefusalsComeBeforeAnyStart) {
  struct Case {
    std::string prompt;
    bool resume;
    bool attachment;
    std::string want;
  };
  const Case cases[] = {
      {"/status", false, false,
       "/status is not mapped in Mirravel's Codex integration. Available commands: /compact and /review."},
      {"/compact x", true, false, "/compact takes no arguments; send other text separately"},
      {"/compact", false, true, "/compact needs an existing Codex conversation"},
      {"/review", false, true, "Codex commands cannot include attachments; send them in a separate prompt"},
  };
  FakeCodex fake("0.146.0", kTurnCompletes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    auto r = request_in(fake.work(), c.prompt);
    if (c.resume) r.resume = "thread-1";
    if (c.attachment) r.attachments = {"/tmp/a.png"};
    auto got = run_to_end(r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "harness protocol error: " + c.want);
  }
  EXPECT_EQ(fake.starts(), 0u);
  auto ok = request_in(fake.work(), "/compact");
  ok.resume = "thread-1";
  EXPECT_TRUE(run_to_end(ok));
}

TEST_F(CodexHarnessTest, MissingWorkingDirectoryIsNamed) {
  FakeCodex fake("0.146.0");
  auto r = run_to_end(request_in(fake.work() + "/gone"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "io: working directory " + fake.work() + "/gone does not exist");
}

TEST_F(CodexHarnessTest, PrewarmRetriesWithoutTheOptOutList) {
  FakeCodex fake("0.146.0", "refuse-optout\n");
  auto ok = run(codex->prewarm_key("k", request_in(fake.work())));
  ASSERT_TRUE(ok) << ok.error().message();
  const auto record = fake.record();
  EXPECT_EQ(count_of(record, R"("method":"initialize")"), 2u);
  EXPECT_EQ(count_of(record, "optOutNotificationMethods"), 1u);
  EXPECT_EQ(wait_count([&] { return fake.record(); }, R"("method":"initialized")", 1), 1u);
  EXPECT_EQ(codex->warm_count(), 1u);
  run(codex->discard_warm_key("k"));
  EXPECT_EQ(codex->warm_count(), 0u);
  run(codex->discard_warm_key("k"));  // nothing left: nothing happens
}

TEST_F(CodexHarnessTest, RunWarmReusesOnlyAnEqualServer) {
  FakeCodex fake("0.146.0", kTurnCompletes);
  auto r = request_in(fake.work());
  r.env = {{"A", "1"}};
  ASSERT_TRUE(run(codex->prewarm_key("k", r)));
  ASSERT_TRUE(run([&]() -> awaitable<bool> {
    harness::RunContext context;
    auto started = codex->run_warm_key("k", r, std::move(context));
    auto stream = co_await std::move(started);
    if (!stream) co_return false;
    auto draining = drain(std::move(*stream));
    (void)co_await std::move(draining);
    co_return true;
  }()));
  EXPECT_EQ(fake.starts(), 1u);
  EXPECT_EQ(count_of(fake.record(), R"("method":"initialize")"), 1u);

  testing::CapturedLog log("quarn_harness::codex");
  ASSERT_TRUE(run(codex->prewarm_key("k", r)));
  auto other = r;
  other.cwd = fs::path(fake.work()).parent_path().string();
  ASSERT_TRUE(run([&]() -> awaitable<bool> {
    harness::RunContext context;
    auto started = codex->run_warm_key("k", other, std::move(context));
    auto stream = co_await std::move(started);
    if (!stream) co_return false;
    auto draining = drain(std::move(*stream));
    (void)co_await std::move(draining);
    co_return true;
  }()));
  EXPECT_EQ(fake.starts(), 3u);
  EXPECT_EQ(log.with("warm start not used; starting afresh").size(), 1u);
}

TEST_F(CodexHarnessTest, DeadWarmServerIsNotReused) {
  // The fake leaves as soon as the handshake is over.
  FakeCodex fake("0.146.0", "exit-on initialized\n");
  auto r = request_in(fake.work());
  ASSERT_TRUE(run(codex->prewarm_key("k", r)));
  ASSERT_EQ(wait_count([&] { return fake.record(); }, R"("method":"initialized")", 1), 1u);
  testing::CapturedLog log("quarn_harness::codex");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (codex->warm_alive("k") == true && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(codex->warm_alive("k"), false);
  ASSERT_TRUE(run([&]() -> awaitable<bool> {
    harness::RunContext context;
    auto started = codex->run_warm_key("k", r, std::move(context));
    auto stream = co_await std::move(started);
    if (!stream) co_return false;
    auto draining = drain(std::move(*stream));
    (void)co_await std::move(draining);
    co_return true;
  }()));
  EXPECT_EQ(fake.starts(), 2u);
  EXPECT_EQ(log.with("warm start not used; starting afresh").size(), 1u);
}

TEST_F(CodexHarnessTest, ServerThatDiesDuringInitializeIsAskedOnceAndDescribed) {
  FakeCodex fake("0.146.0", "stderr booting\nexit-on initialize\n");
  auto r = request_in(fake.work());
  auto text = run([&]() -> awaitable<std::string> {
    auto server = spawn_app_server(rt::Handle::current(), fake.exe(), r);
    if (!server) co_return "spawn failed: " + server.error().message();
    auto ready = co_await initialize(*server, rt::Handle::current().clock());
    if (ready) co_return std::string("initialized");
    std::string described = co_await failure_description(ready.error(), *server);
    co_return ready.error().message() + "\n" + described;
  }());
  EXPECT_EQ(text,
            "harness protocol error: initialize: app-server exited before responding\n"
            "codex app-server exited unexpectedly (exit code 3): booting\nfatal: exiting on initialize");
  EXPECT_EQ(count_of(fake.record(), R"("method":"initialize")"), 1u);
}

TEST(CodexHandshake, TwoAttemptsOfThirtySecondsOnTheClock) {
  // The login shell's variables are captured once per process, on real time:
  // take that out of the way before time is in the test's hands.
  (void)harness::EnvSource::from_process();
  auto clock = std::make_shared<rt::ManualClock>();
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1, .clock = clock}};
  FakeCodex fake("0.146.0", "silent initialize\n");
  auto r = request_in(fake.work());
  // Named: the coroutine refers to the lambda object while it runs.
  auto body = [&]() -> awaitable<std::string> {
    auto server = spawn_app_server(rt::Handle::current(), fake.exe(), r);
    if (!server) co_return "spawn failed";
    auto ready = co_await initialize(*server, rt::Handle::current().clock());
    co_await stop_app_server(*server, std::chrono::milliseconds(0));
    co_return ready ? std::string("initialized") : ready.error().message();
  };
  auto task = rt::spawn(runtime.handle(), body());
  auto record = [&] { return fake.record(); };
  ASSERT_TRUE(clock->wait_armed(1));
  ASSERT_EQ(wait_count(record, R"("method":"initialize")", 1), 1u);
  clock->advance(std::chrono::seconds(29));
  EXPECT_EQ(count_of(fake.record(), R"("method":"initialize")"), 1u);
  clock->advance(std::chrono::seconds(1));
  ASSERT_EQ(wait_count(record, R"("method":"initialize")", 2), 2u);
  ASSERT_TRUE(clock->wait_armed(1));
  clock->advance(std::chrono::seconds(30));
  // Stopping the child polls on the clock too: let it run out.
  std::optional<std::expected<std::string, rt::JoinError>> done;
  std::thread waiter([&] { done = std::move(task).wait(); });
  while (!done) {
    if (clock->wait_armed(1, std::chrono::milliseconds(20))) clock->advance(std::chrono::seconds(1));
  }
  waiter.join();
  ASSERT_TRUE(*done);
  EXPECT_EQ(**done, "harness protocol error: codex app-server: initialize timed out");
  EXPECT_EQ(count_of(fake.record(), R"("method":"initialize")"), 2u);
  EXPECT_EQ(count_of(fake.record(), "optOutNotificationMethods"), 1u);
}

TEST(CodexAppServerHelpers, ShownCommandProcessAndResumeTexts) {
  const std::pair<std::string, std::string> shown[] = {
      {"/bin/zsh -lc 'git status'", "git status"},
      {R"(/bin/bash -lc 'echo '\''hi'\''')", "echo 'hi'"},
      {"/usr/bin/python3 -c 'print(1)'", "/usr/bin/python3 -c 'print(1)'"},
      {"sh -c ls", "ls"},
      {R"(zsh -lc "make test")", "make test"},
      {"python -lc x", "python -lc x"},
      {"", ""},
      {"bash -c '", "'"},
  };
  for (const auto& [in, want] : shown) EXPECT_EQ(shown_command(in), want) << in;

  for (std::string_view pid : {"0", "-5", "", " 42", "42x", "4294967296", "+-1"}) EXPECT_FALSE(process_alive(pid)) << pid;
  EXPECT_TRUE(process_alive(std::to_string(::getpid())));
  EXPECT_TRUE(process_alive("+" + std::to_string(::getpid())));

  auto p = [](std::string text) { return resume_unrecoverable(HarnessError::protocol(std::move(text))); };
  EXPECT_EQ(p("thread/resume: app-server exited before responding: no rollout"), std::nullopt);
  EXPECT_EQ(p("thread/resume: Thread Not Found"), "it isn't saved on this device");
  EXPECT_EQ(p("failed to read thread: permission denied"), std::nullopt);
  EXPECT_EQ(p("failed to read thread: file is empty"), "its saved history is empty");
  EXPECT_EQ(p("rollout at /x: EOF while parsing"), "its saved history couldn't be read");
  EXPECT_EQ(p("invalid thread id"), "Codex doesn't recognize its id");
  EXPECT_EQ(resume_unrecoverable(HarnessError::binary_not_found("thread not found")), std::nullopt);
}

TEST(CodexHarnessAnswers, ReuseTestsAndTitleRequests) {
  proto::RunRequest a;
  a.cwd = "/w";
  auto b = a;
  a.reasoning = proto::ReasoningLevel::kMinimal;
  b.reasoning = proto::ReasoningLevel::kLow;
  EXPECT_TRUE(codex_same_runtime(a, b));
  b.reasoning = proto::ReasoningLevel::kMedium;
  EXPECT_FALSE(codex_same_runtime(a, b));
  auto c = a;
  c.auto_approve = true;
  c.access = proto::AccessMode::kSupervised;
  auto d = a;
  d.access = proto::AccessMode::kFullAccess;
  EXPECT_TRUE(codex_same_runtime(c, d));

  proto::RunRequest with_model;
  with_model.model = "m";
  proto::RunRequest without;
  EXPECT_FALSE(codex_reconfigures_in_place(with_model, without));
  EXPECT_TRUE(codex_reconfigures_in_place(without, with_model));
  auto tier = without;
  tier.model_options["serviceTier"] = "flex";
  auto dflt = without;
  dflt.model_options["serviceTier"] = "default";
  EXPECT_FALSE(codex_reconfigures_in_place(tier, dflt));
  EXPECT_TRUE(codex_reconfigures_in_place(without, dflt));
  auto other_tier = without;
  other_tier.model_options["serviceTier"] = "fast";
  EXPECT_TRUE(codex_reconfigures_in_place(tier, other_tier));

  proto::RunRequest full;
  full.access = proto::AccessMode::kFullAccess;
  full.auto_approve = true;
  full.mcp = proto::McpServer{"m", "c", {}, {}, std::nullopt};
  full.env = {{"K", "V"}};
  const auto t = title_request(full);
  EXPECT_EQ(t.access, proto::AccessMode::kSupervised);
  EXPECT_FALSE(t.auto_approve);
  EXPECT_FALSE(t.mcp);
  EXPECT_EQ(t.env, full.env);

  CodexHarness h;
  EXPECT_EQ(h.reasoning_levels().size(), 7u);
  EXPECT_EQ(h.display_name(), "Codex");
}

}  // namespace
}  // namespace quarn::codex
