// The harness registry: the enabled set, the person's settings, registry
// agents, run environments and the update gates.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/eventually.h"
#include "base/testing/temp_dir.h"
#include "engine/harnesses/harness_registry.h"
#include "engine/harnesses/platform.h"
#include "harness_doubles.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace quarn::engine::harnesses {
namespace {

using proto::HarnessId;
using Kind = HarnessId::Kind;
using testing::CountingAdapters;

using ::quarn::testing::eventually;

HarnessId agent(std::string_view id) { return HarnessId(*proto::RegistryAgent::create(id)); }

class RegistryTest : public ::testing::Test {
 protected:
  CountingAdapters counts;
  std::shared_ptr<HarnessRegistry> registry = registry_for_platform("linux", counts.adapters());
  quarn::testing::TempDir dir;

  bool prefs_written() const { return std::filesystem::exists(dir.path() / kPrefsFileName); }
};

TEST_F(RegistryTest, FreshRegistryEnablesEveryInstalledHarnessButTheMock) {
  counts.set_installed(Kind::Pi, false);
  const auto enabled = registry->enabled_set();
  EXPECT_EQ(enabled.size(), 10u);
  EXPECT_EQ(enabled.front(), HarnessId(Kind::ClaudeCode));
  EXPECT_EQ(std::count(enabled.begin(), enabled.end(), HarnessId(Kind::Pi)), 0);
  EXPECT_EQ(std::count(enabled.begin(), enabled.end(), HarnessId(Kind::Mock)), 0);
  EXPECT_TRUE(registry->native_subagents(Kind::ClaudeCode));
  EXPECT_EQ(registry->title_settings(), TitleSettings{});

  // Asked afresh: installing pi later enables it without any call.
  counts.set_installed(Kind::Pi, true);
  EXPECT_EQ(registry->enabled_set().size(), 11u);
  EXPECT_FALSE(registry->descriptors()[0].enabled.value());
}

TEST_F(RegistryTest, EnablingAndDisablingFollowTheirRules) {
  registry->load_prefs(dir.path());
  counts.set_installed(Kind::Pi, false);
  const struct {
    HarnessId id;
    bool on;
    std::optional<std::string> error;
    bool saves;
  } cases[] = {
      {Kind::Mock, true, "Mock cannot be enabled from Settings", false},
      {Kind::Pi, true, "Pi CLI is not installed on this device", false},
      {Kind::Pi, false, std::nullopt, false},         // not installed: nothing to switch off
      {Kind::Codex, true, std::nullopt, false},       // already on
      {Kind::Mock, false, std::nullopt, false},       // never on
      {agent("nobody"), true, "unknown harness Registry(acp.nobody)", false},
      {Kind::Codex, false, std::nullopt, true},
      {Kind::Codex, false, std::nullopt, false},      // already off
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.debug_string() + (c.on ? " on" : " off"));
    std::filesystem::remove(dir.path() / kPrefsFileName);
    auto result = registry->set_enabled(c.id, c.on);
    EXPECT_EQ(result.has_value() ? std::nullopt : std::optional(result.error()), c.error);
    EXPECT_EQ(prefs_written(), c.saves);
  }
  EXPECT_FALSE(testing::has(registry->enabled_set(), Kind::Codex));

  // Switching it back on removes it from the disabled list.
  ASSERT_TRUE(registry->set_enabled(Kind::Codex, true).has_value());
  EXPECT_EQ(read_prefs(dir.path() / kPrefsFileName).disabled, std::vector<HarnessId>{});
}

TEST_F(RegistryTest, TheLastEnabledHarnessStaysOn) {
  for (const auto& row : platform_descriptors())
    if (row.id.kind() != Kind::ClaudeCode && row.id.kind() != Kind::Codex) counts.set_installed(row.id.kind(), false);
  ASSERT_TRUE(registry->set_enabled(Kind::Codex, false).has_value());
  EXPECT_EQ(registry->set_enabled(Kind::ClaudeCode, false).error(), "cannot disable the last enabled harness");
  EXPECT_EQ(registry->enabled_set(), std::vector<HarnessId>{Kind::ClaudeCode});
}

TEST_F(RegistryTest, TitleSettingsAcceptOnlyAnEnabledTitleHarness) {
  ASSERT_TRUE(registry->set_enabled(Kind::Codex, false).has_value());
  const std::string refused = "Choose an enabled harness that supports title generation";
  const struct {
    std::optional<HarnessId> harness;
    std::optional<std::string> model;
    std::optional<std::string> error;
  } refusals[] = {
      {std::nullopt, "haiku", "Choose a title harness before choosing a model"},
      {Kind::Cursor, std::nullopt, refused},
      {Kind::Mock, std::nullopt, refused},
      {Kind::Codex, "mini", refused},  // disabled
  };
  ASSERT_TRUE(registry->set_title_settings({Kind::ClaudeCode, "haiku"}).has_value());
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.harness ? c.harness->debug_string() : "no harness");
    EXPECT_EQ(registry->set_title_settings({c.harness, c.model}).error(), c.error);
    EXPECT_EQ(registry->title_settings(), (TitleSettings{Kind::ClaudeCode, "haiku"}));
  }

  ASSERT_TRUE(registry->set_title_settings({Kind::ClaudeCode, " \t "}).has_value());
  EXPECT_EQ(registry->title_settings(), (TitleSettings{Kind::ClaudeCode, std::nullopt}));
  ASSERT_TRUE(registry->set_title_settings({Kind::ClaudeCode, " sonnet "}).has_value());
  EXPECT_EQ(registry->title_settings().model, " sonnet ");
  ASSERT_TRUE(registry->set_title_settings({}).has_value());
  EXPECT_EQ(registry->title_settings(), TitleSettings{});
}

TEST_F(RegistryTest, OnlyClaudeCodeSwitchesItsNativeSubagents) {
  registry->load_prefs(dir.path());
  EXPECT_EQ(registry->set_native_subagents(Kind::Codex, false).error(), "Codex has no native subagents to turn off");
  EXPECT_FALSE(prefs_written());
  ASSERT_TRUE(registry->set_native_subagents(Kind::ClaudeCode, false).has_value());
  ASSERT_TRUE(registry->set_native_subagents(Kind::ClaudeCode, false).has_value());
  EXPECT_FALSE(registry->native_subagents(Kind::ClaudeCode));
  EXPECT_TRUE(registry->native_subagents(Kind::Codex));
  EXPECT_EQ(registry->native_subagent_settings(),
            (NativeSubagentSettings{{Kind::ClaudeCode}, {Kind::ClaudeCode}}));
  EXPECT_EQ(read_prefs(dir.path() / kPrefsFileName).native_subagents_off, std::vector<HarnessId>{Kind::ClaudeCode});

  ASSERT_TRUE(registry->set_native_subagents(Kind::ClaudeCode, true).has_value());
  EXPECT_TRUE(registry->native_subagents(Kind::ClaudeCode));
  EXPECT_TRUE(read_prefs(dir.path() / kPrefsFileName).native_subagents_off.empty());

  auto cloudless = registry_for_platform("linux", counts.adapters({Kind::Codex}));
  EXPECT_TRUE(cloudless->native_subagent_settings().switchable.empty());
}

TEST_F(RegistryTest, AFailingFactoryLeavesItsEntryLazy) {
  auto calls = std::make_shared<int>(0);
  HarnessInfo described = platform_descriptors()[0];
  registry->register_lazy(
      described, [] { return true; },
      [calls, described]() -> std::expected<HarnessPtr, harness::HarnessError> {
        if (++*calls == 1) return std::unexpected(harness::HarnessError::protocol("adapter broke"));
        return std::make_shared<testing::FakeHarness>(described);
      });
  EXPECT_EQ(registry->resolve(Kind::ClaudeCode).error().message(), "harness protocol error: adapter broke");
  EXPECT_TRUE(registry->resolve(Kind::ClaudeCode).has_value());
  EXPECT_TRUE(registry->resolve(Kind::ClaudeCode).has_value());
  EXPECT_EQ(*calls, 2);
  // Replacing an entry keeps its place in the order.
  EXPECT_EQ(registry->descriptors()[1].id, HarnessId(Kind::ClaudeCode));
}

TEST_F(RegistryTest, RegistryAgentsComeAndGo) {
  auto agents = std::make_shared<testing::FakeRegistryAgents>();
  agents->icons["acp.stored"] = "stored.svg";
  auto recipes = std::make_shared<testing::FakeInstallRecipes>(std::vector<HarnessId>{Kind::Codex});
  PlatformAdapters adapters = counts.adapters({Kind::ClaudeCode, Kind::Codex});
  adapters.services = {recipes, agents};
  auto reg = registry_for_platform("linux", std::move(adapters));
  reg->load_prefs(dir.path());

  reg->register_registry_agent({"stored", "Stored", std::nullopt});
  reg->register_registry_agent({"given", "Given", "given.svg"});
  reg->register_registry_agent({"Upper", "Refused", std::nullopt});
  reg->register_registry_agent({"", "Refused", std::nullopt});

  auto with = reg->descriptors_for(true);
  ASSERT_EQ(with.size(), 5u);
  EXPECT_EQ(with[3].id, agent("stored"));
  EXPECT_EQ(with[3].icon, "stored.svg");
  EXPECT_EQ(with[4].icon, "given.svg");
  EXPECT_EQ(with[4].name, "Given");
  EXPECT_EQ(with[4].steering_mode, proto::SteeringMode::kTurnBoundary);
  EXPECT_EQ(with[4].enabled, true);
  EXPECT_TRUE(with[2].can_install);
  EXPECT_FALSE(with[1].can_install);
  EXPECT_EQ(reg->descriptors_for(false).size(), 3u);
  ASSERT_TRUE(reg->resolve(agent("given")).has_value());
  EXPECT_EQ((*reg->resolve(agent("given")))->display_name(), "Given");

  ASSERT_TRUE(reg->set_enabled(agent("given"), false).has_value());
  reg->unregister(Kind::Codex);
  EXPECT_TRUE(reg->is_registered(Kind::Codex));
  std::filesystem::remove(dir.path() / kPrefsFileName);
  reg->unregister(agent("given"));
  EXPECT_FALSE(reg->is_registered(agent("given")));
  EXPECT_EQ(reg->descriptors_for(true).size(), 4u);
  EXPECT_TRUE(read_prefs(dir.path() / kPrefsFileName).disabled.empty());
  // Nothing left to drop: no save.
  std::filesystem::remove(dir.path() / kPrefsFileName);
  reg->unregister(agent("stored"));
  EXPECT_FALSE(prefs_written());
}

TEST_F(RegistryTest, RunEnvironmentSlots) {
  struct Env final : RunEnvironment {
    boost::asio::awaitable<std::expected<void, std::string>> prepare(HarnessId, std::string, LaunchSettings&) override {
      co_return std::expected<void, std::string>{};
    }
    boost::asio::awaitable<std::optional<std::string>> credential(HarnessId, std::string) override {
      co_return std::nullopt;
    }
  };
  auto ready = registry->run_environment_ready();
  EXPECT_TRUE(ready.get());
  registry->mark_run_environment_pending();
  EXPECT_TRUE(ready.has_changed());
  EXPECT_FALSE(ready.get_and_update());

  auto broker = std::make_shared<Env>();
  registry->set_run_environment(broker);
  EXPECT_TRUE(ready.get_and_update());
  EXPECT_EQ(registry->run_environment(), broker);
  EXPECT_EQ(registry->account_environment(), nullptr);

  auto accounts = std::make_shared<Env>();
  registry->set_account_environment(accounts);
  EXPECT_EQ(registry->account_environment(), accounts);
  EXPECT_FALSE(ready.has_changed());
  registry->set_run_environment(nullptr);
  EXPECT_EQ(registry->run_environment(), nullptr);
  EXPECT_TRUE(ready.get_and_update());
}

class GateTest : public RegistryTest {
 protected:
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1,
                                         .clock = std::make_shared<rt::ManualClock>()}};
};

TEST_F(GateTest, UpdateLeaseIsRefusedWhileAnyoneHoldsTheGate) {
  auto gate = registry->gate(Kind::Codex);
  EXPECT_EQ(registry->gate(Kind::Codex), gate);
  EXPECT_NE(registry->gate(Kind::Cursor), gate);

  auto run = gate->try_read();
  ASSERT_TRUE(run.has_value());
  EXPECT_FALSE(registry->try_update_lease(Kind::Codex).has_value());
  EXPECT_TRUE(registry->try_update_lease(Kind::Cursor).has_value());
  run.reset();

  auto lease = registry->try_update_lease(Kind::Codex);
  ASSERT_TRUE(lease.has_value());
  EXPECT_FALSE(registry->try_update_lease(Kind::Codex).has_value());
  EXPECT_FALSE(gate->try_read().has_value());
  lease.reset();
  EXPECT_TRUE(gate->try_read().has_value());
}

TEST_F(GateTest, UpdateGateWaitsForTheLastRunAndHoldsLaterRunsBack) {
  auto gate = registry->gate(Kind::Codex);
  auto first = gate->try_read();
  auto second = gate->try_read();
  ASSERT_TRUE(first && second);

  auto update = rt::spawn(runtime.handle(), registry->acquire_update_gate(Kind::Codex));
  ASSERT_TRUE(eventually([&] { return gate->waiting() == 1; }));
  // Fair: a run arriving after the updater waits behind it.
  EXPECT_FALSE(gate->try_read().has_value());
  first.reset();
  EXPECT_FALSE(update.is_finished());
  second.reset();
  ASSERT_TRUE(eventually([&] { return update.is_finished(); }));
  auto lease = update.wait();
  ASSERT_TRUE(lease.has_value());
  EXPECT_TRUE(lease->owns_lock());
  EXPECT_FALSE(gate->try_read().has_value());
}

TEST_F(GateTest, EndUpdateClearsTheMarkAndRaisesUpdates) {
  auto updates = registry->updates();
  EXPECT_EQ(updates.get(), 0u);
  registry->begin_update(Kind::Codex);
  EXPECT_TRUE(registry->update_pending(Kind::Codex));
  EXPECT_FALSE(registry->update_pending(Kind::ClaudeCode));
  EXPECT_FALSE(updates.has_changed());

  auto waiter = rt::spawn(runtime.handle(), [](rt::WatchReceiver<std::uint64_t> rx) -> boost::asio::awaitable<bool> {
    const bool changed = co_await rx.changed();
    co_return changed;
  }(registry->updates()));
  registry->end_update(Kind::Codex);
  EXPECT_FALSE(registry->update_pending(Kind::Codex));
  EXPECT_EQ(updates.get_and_update(), 1u);
  auto woke = waiter.wait();
  ASSERT_TRUE(woke.has_value());
  EXPECT_TRUE(*woke);
}

}  // namespace
}  // namespace quarn::engine::harnesses
