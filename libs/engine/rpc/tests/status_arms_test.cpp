// Engine status, notification and repository picker arms.
#include <gmock/gmock.h>

#include "arms_fixture.h"
#include "engine/rpc/status_arms.h"

namespace quarn::engine::rpc::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class StatusArmsTest : public ArmsTest {
 protected:
  std::vector<Installer> installers() const override { return {install_status_arms}; }
};

TEST_F(StatusArmsTest, ReadyAndInfoOfALocalOnlyEngine) {
  EXPECT_EQ(call("EngineReady").value_or(""), R"({"ready":true})");
  auto info = call("EngineInfo");
  ASSERT_TRUE(info) << info.error();
  EXPECT_THAT(*info, HasSubstr(R"("deviceId":"dev-a")"));
  EXPECT_THAT(*info, HasSubstr(R"("workspaceScope":"local")"));
  EXPECT_THAT(*info, HasSubstr(R"("build":"test-build")"));
}

TEST_F(StatusArmsTest, SyncStatusWithoutARegistryClientStillListsOpenChats) {
  ASSERT_TRUE(services->docs->open("c1"));
  auto status = call("SyncStatus");
  ASSERT_TRUE(status) << status.error();
  EXPECT_THAT(*status, StartsWith(R"({"deviceId":"dev-a","nowMs":)"));
  EXPECT_THAT(*status, HasSubstr(R"("workspace":null,"chats":[{"chat":"c1")"));
  EXPECT_THAT(*status, HasSubstr(R"("resources":)"));
  EXPECT_EQ(call("ProbeSync", R"({"retry":true})").value_or(""), "{}");
}

TEST_F(StatusArmsTest, NotificationsAndRepositoriesAreNotBuilt) {
  const struct {
    const char* method;
    const char* params;
    const char* error;
  } cases[] = {
      {"PostNotification", R"({"source":"agent","title":"   ","body":"b"})", "A notification needs a title and who asked"},
      {"PostNotification", R"({"source":" ","title":"Done","body":"b"})", "A notification needs a title and who asked"},
      {"PostNotification", R"({"source":"agent","title":"Done","body":"b"})",
       "capability error: not built yet: notifications"},
      {"PostNotification", R"({"title":"Done"})", "bad params: "},
      {"SetViewportFocus", R"([])", "bad params: "},
      {"ListRefs", R"({"repoPath":"/tmp"})", "capability error: not built yet: repositories"},
      {"SwitchRef", R"({"repoPath":"/tmp","refName":"main"})", "capability error: not built yet: repositories"},
      {"ListDrives", "null", "capability error: not built yet: repositories"},
  };
  for (const auto& c : cases) EXPECT_THAT(error_of(c.method, c.params), StartsWith(c.error)) << c.method << c.params;
}

}  // namespace
}  // namespace quarn::engine::rpc::testing
