// The harness gate as discovery and prewarms take it, and what run
// environments give a run.
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "engine/harnesses/harness_registry.h"
#include "base/testing/eventually.h"
#include "harness_doubles.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "rt/task.h"
#include "rt/time.h"

namespace quarn::engine::harnesses {
namespace {

using ::quarn::testing::eventually;

using namespace std::chrono_literals;
using proto::HarnessId;
using Kind = HarnessId::Kind;

// A harness whose model list throws.
class ThrowingHarness final : public harness::Harness {
 public:
  proto::HarnessId id() const override { return Kind::Codex; }
  std::string display_name() const override { return "Codex"; }
  bool reconfigures_in_place(const proto::RunRequest&, const proto::RunRequest&) const override { return false; }
  std::span<const proto::AccessMode> access_modes() const override { return {}; }
  Async<std::vector<proto::Model>> models() const override {
    throw std::runtime_error("boom");
    co_return std::vector<proto::Model>{};
  }
  Async<harness::EventStream> run(proto::RunRequest, harness::RunContext) const override {
    co_return std::unexpected(harness::HarnessError::protocol("no runs"));
  }
};

// What the environments were asked; runs on two workers ask at once.
class Calls {
 public:
  void add(std::string call) {
    std::lock_guard lock(m_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> get() const {
    std::lock_guard lock(m_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(m_);
    calls_.clear();
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> calls_;
};

// An environment that records what it is asked and answers as set.
class RecordingEnvironment final : public RunEnvironment {
 public:
  RecordingEnvironment(std::string name, Calls& calls) : name_(std::move(name)), calls_(calls) {}
  boost::asio::awaitable<std::expected<void, std::string>> prepare(HarnessId, std::string chat,
                                                                  LaunchSettings& launch) override {
    calls_.add(name_ + " prepare " + chat);
    if (fail) co_return std::unexpected(name_ + " refused");
    launch.env[name_] = "1";
    co_return std::expected<void, std::string>{};
  }
  boost::asio::awaitable<std::optional<std::string>> credential(HarnessId, std::string) override {
    calls_.add(name_ + " credential");
    co_return answer;
  }
  boost::asio::awaitable<void> record_usage(HarnessId, std::string, UsageRecord usage) override {
    calls_.add(name_ + " usage " + usage.text.value_or(""));
    co_return;
  }
  bool fail = false;
  std::optional<std::string> answer;

 private:
  std::string name_;
  Calls& calls_;
};

struct RecordingCredit final : CommitCredit {
  void apply(std::map<std::string, std::string>& env) override { env["GIT_CONFIG_COUNT"] = "1"; }
};

class RunGatesTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1, .clock = clock}};
  std::shared_ptr<HarnessRegistry> registry = std::make_shared<HarnessRegistry>();
  Calls calls;

  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    return rt::block_on(runtime.handle(), std::move(body));
  }

  // Whether `task` is still running after a second of the manual clock: a
  // probe races its end against a timer, and the clock moves once the timer
  // is armed.
  template <typename T>
  bool still_running_a_second_later(const rt::JoinHandle<T>& task) {
    auto probe = rt::spawn(runtime.handle(), [](std::unique_ptr<rt::Source> done,
                                                rt::Clock& c) -> boost::asio::awaitable<bool> {
      rt::Sleep second(c, c.now() + 1s);
      co_return co_await rt::select_biased(*done, second) == 1;
    }(task.done_source(), *clock));
    if (!eventually([&] { return probe.is_finished() || clock->armed() == 1; })) return false;
    clock->advance(1s);
    return probe.wait().value_or(false);
  }
};

TEST_F(RunGatesTest, GateWaitsForAPendingUpdate) {
  const HarnessId codex(Kind::Codex);
  EXPECT_NE(run(registry->acquire_gate(codex)), nullptr);  // nothing pending: at once

  registry->begin_update(codex);
  auto waiting = rt::spawn(runtime.handle(), registry->acquire_gate(codex));
  EXPECT_TRUE(still_running_a_second_later(waiting));
  registry->end_update(HarnessId(Kind::Cursor));  // another harness's update ends: test again, still pending
  EXPECT_TRUE(still_running_a_second_later(waiting));
  registry->end_update(codex);
  ASSERT_TRUE(eventually([&] { return waiting.is_finished(); }));
  SharedGate share = waiting.wait().value();
  // While a share is held the update can't take the gate.
  EXPECT_FALSE(registry->try_update_lease(codex).has_value());
  share.reset();
  EXPECT_TRUE(registry->try_update_lease(codex).has_value());
}

TEST_F(RunGatesTest, DiscoveryRunsInItsOwnTask) {
  registry->register_harness(std::make_shared<ThrowingHarness>());
  const HarnessId codex(Kind::Codex);
  auto gate = run(registry->acquire_gate(codex));
  auto failed = run(registry->list_models(codex, gate));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "harness protocol error: model discovery task failed: task failed: boom");
  // The unknown harness's gate exists before its resolve fails.
  auto unknown = run(registry->list_commands(HarnessId(Kind::Pi), "/tmp"));
  EXPECT_TRUE(unknown.error().message().starts_with("harness binary not found: ")) << unknown.error().message();
  EXPECT_NE(registry->gate(HarnessId(Kind::Pi)), nullptr);
  auto commands = run(registry->list_commands(codex, "/tmp"));
  EXPECT_TRUE(commands.has_value());
}

TEST_F(RunGatesTest, PreparingARunWaitsForLoginsThenAsksEachEnvironment) {
  auto broker = std::make_shared<RecordingEnvironment>("broker", calls);
  auto accounts = std::make_shared<RecordingEnvironment>("accounts", calls);
  registry->set_account_environment(accounts);
  registry->set_commit_credit(std::make_shared<RecordingCredit>());
  const HarnessId codex(Kind::Codex);

  // Logins pending: a minute, then the readiness sentence.
  registry->mark_run_environment_pending();
  LaunchSettings a;
  auto late = rt::spawn(runtime.handle(), registry->prepare_run(codex, "c1", a));
  ASSERT_TRUE(clock->wait_armed(1));
  clock->advance(60s);
  EXPECT_EQ(late.wait().value().error(), "This machine's agent logins aren't ready yet. Send again in a moment.");
  EXPECT_TRUE(calls.get().empty());

  // Installing the broker releases every waiter.
  LaunchSettings b, c;
  auto first = rt::spawn(runtime.handle(), registry->prepare_run(codex, "c1", b));
  auto second = rt::spawn(runtime.handle(), registry->prepare_run(codex, "c2", c));
  ASSERT_TRUE(clock->wait_armed(2));
  registry->set_run_environment(broker);
  EXPECT_TRUE(first.wait().value().has_value());
  EXPECT_TRUE(second.wait().value().has_value());
  EXPECT_EQ(b.env, (std::map<std::string, std::string>{{"GIT_CONFIG_COUNT", "1"}, {"accounts", "1"}, {"broker", "1"}}));

  // A refusing run environment: the account environment and commit credit are skipped.
  broker->fail = true;
  calls.clear();
  LaunchSettings d;
  EXPECT_EQ(run(registry->prepare_run(codex, "c3", d)).error(), "broker refused");
  EXPECT_EQ(calls.get(), std::vector<std::string>{"broker prepare c3"});
  EXPECT_TRUE(d.env.empty());

  // Credentials: the first answer wins; usage goes to each in order.
  accounts->answer = "acct";
  EXPECT_EQ(run(registry->run_credential(codex, "c1")), "acct");
  broker->answer = "brk";
  EXPECT_EQ(run(registry->run_credential(codex, "c1")), "brk");
  calls.clear();
  run(registry->record_usage(codex, "c1", UsageRecord{{}, "u"}));
  EXPECT_EQ(calls.get(), (std::vector<std::string>{"broker usage u", "accounts usage u"}));
}

}  // namespace
}  // namespace quarn::engine::harnesses
