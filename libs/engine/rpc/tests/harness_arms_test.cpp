// Harness, model, warm-start and chat command arms.
#include <gmock/gmock.h>

#include <filesystem>
#include <map>

#include "arms_fixture.h"
#include "engine/rpc/chat_command_arms.h"
#include "engine/rpc/harness_arms.h"

namespace quarn::engine::rpc::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace registry = doc::registry;

class HarnessArmsTest : public ArmsTest {
 protected:
  std::vector<Installer> installers() const override { return {install_harness_arms, install_chat_command_arms}; }

  // An installed harness that is never built.
  void register_installed(proto::HarnessId id, std::string name) {
    harness::HarnessInfo info;
    info.id = id;
    info.name = std::move(name);
    services->harnesses->register_lazy(
        info, [] { return true; },
        []() -> std::expected<harnesses::HarnessPtr, harness::HarnessError> {
          return std::unexpected(harness::HarnessError::binary_not_found("not in tests"));
        });
  }
  void put_chat(std::string id, std::string device, std::optional<std::string> cwd) {
    proto::Chat c;
    c.id = std::move(id);
    c.device_id = std::move(device);
    c.cwd = std::move(cwd);
    c.created_at = base::system_clock().now();
    services->workspace->change([&](registry::RegistryDoc& d) { ASSERT_TRUE(d.upsert_chat(c)); });
  }
};

TEST_F(HarnessArmsTest, DisablingTheLastEnabledHarnessIsRefused) {
  register_installed(proto::HarnessId::Kind::Codex, "Codex");
  register_installed(proto::HarnessId::Kind::Grok, "Grok");
  auto listed = call("SetHarnessEnabled", R"({"harness":"grok","enabled":false})");
  ASSERT_TRUE(listed) << listed.error();
  // The whole list comes back, not only the changed harness.
  EXPECT_THAT(*listed, HasSubstr(R"("id":"codex")"));
  EXPECT_THAT(*listed, HasSubstr(R"("id":"grok")"));
  EXPECT_EQ(error_of("SetHarnessEnabled", R"({"harness":"codex","enabled":false})"),
            "cannot disable the last enabled harness");
  auto all = call("ListHarnesses", R"({"includeRegistry":"yes"})");
  ASSERT_TRUE(all) << all.error();
  EXPECT_THAT(*all, HasSubstr(R"("id":"mock")"));
}

TEST_F(HarnessArmsTest, SettingsAnswerWhatTheRegistryHolds) {
  EXPECT_EQ(error_of("SetTitleSettings", R"({"harness":"","model":"m"})").empty(), false);
  auto subagents = call("GetNativeSubagents");
  ASSERT_TRUE(subagents) << subagents.error();
  EXPECT_THAT(*subagents, StartsWith(R"({"switchable":)"));
  EXPECT_EQ(call("CancelInstall", R"({"harness":"codex"})").value_or(""), "{}");
  EXPECT_EQ(error_of("InstallHarness", R"({"harness":"codex"})"), "capability error: not built yet: harness installs");
}

TEST_F(HarnessArmsTest, WarmStartOutcomesAndRefusals) {
  EXPECT_EQ(call("WarmStart", R"({"chatId":"c1","request":{"prompt":"","cwd":"/w","sandbox":"read-only","harness":"mock"},"targetDeviceId":"dev-b"})")
                .value_or(""),
            R"({"outcome":"unsupported"})");
  EXPECT_EQ(error_of("WarmStart", R"({"chatId":"c1","request":{"prompt":"","cwd":"/w","sandbox":"read-only"}})"),
            "bad params: a warm start names its harness");
  // The run driver takes it; the mock agent keeps no warm agent.
  EXPECT_EQ(call("WarmStart", R"({"chatId":"c1","request":{"prompt":"","cwd":"/w","sandbox":"read-only","harness":"mock"}})")
                .value_or(""),
            R"({"outcome":"unsupported"})");
  EXPECT_EQ(call("WarmStop", R"({"chatId":"c1"})").value_or(""), "{}");
  EXPECT_EQ(json::write(warm_start_reply(WarmStartOutcome::kStarted)), R"({"outcome":"started"})");
  EXPECT_EQ(json::write(warm_start_reply(WarmStartOutcome::kRenewed)), R"({"outcome":"renewed"})");
}

TEST(WarmStartCredentials, KeysAccountsAndTheMissingAccountList) {
  const proto::HarnessId claude = proto::HarnessId::Kind::ClaudeCode;
  const proto::HarnessId codex = proto::HarnessId::Kind::Codex;
  const std::vector<proto::HarnessId> no_accounts;
  const struct {
    proto::HarnessId harness;
    std::map<std::string, std::string> env;
    std::optional<std::vector<proto::HarnessId>> accounts;
    bool expected;
  } cases[] = {
      {claude, {{"ANTHROPIC_API_KEY", ""}}, no_accounts, false},
      {claude, {{"ANTHROPIC_AUTH_TOKEN", "t"}}, no_accounts, true},
      {claude, {}, std::vector<proto::HarnessId>{claude}, true},
      {claude, {}, std::vector<proto::HarnessId>{codex}, false},
      {claude, {}, std::nullopt, true},
      {codex, {{"CODEX_API_KEY", "k"}}, no_accounts, true},
      {codex, {{"ANTHROPIC_API_KEY", "k"}}, no_accounts, false},
      {proto::HarnessId::Kind::Grok, {}, no_accounts, true},
  };
  for (const auto& c : cases) {
    const EnvLookup env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(has_credentials(c.harness, env, c.accounts), c.expected) << c.harness.debug_string();
  }
}

TEST_F(HarnessArmsTest, ListingFolderOfChatsHostedHere) {
  put_chat("far", "dev-b", std::nullopt);
  put_chat("scratchy", "dev-a", "~/.mirravel-light/scratch/2026-12-17-abcd1234");
  const struct {
    const char* method;
    const char* params;
    const char* error;
  } cases[] = {
      {"ListCommands", R"({"harness":"mock","chatId":"far"})", "bad params: chat belongs to another device"},
      {"ListSkills", R"({"harness":"mock","chatId":"far"})", "bad params: chat belongs to another device"},
      {"ListCommands", R"({"harness":"mock","chatId":"gone"})", "bad params: chat not found"},
      {"ListCommands", R"({"harness":"mock","spaceId":"s1"})", "capability error: not built yet: workspace targets"},
      {"RelayCommand", R"({"chatId":"c1"})", "bad params: "},
  };
  for (const auto& c : cases) EXPECT_THAT(error_of(c.method, c.params), StartsWith(c.error)) << c.params;

  auto listed = call("ListCommands", R"({"harness":"mock","chatId":"scratchy"})");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_THAT(*listed, StartsWith("["));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "scratch" / "2026-12-17-abcd1234"))
      << "the chat's scratch folder is made for the listing";
}

}  // namespace
}  // namespace quarn::engine::rpc::testing
