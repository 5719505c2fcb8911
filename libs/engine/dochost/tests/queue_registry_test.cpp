// The workspace host as the queue's registry, on a real replica: the rows
// that decide lifetimes and run requests, and the source context write.
#include "engine/dochost/queue_registry.h"
#include "queue_test_support.h"

namespace quarn::engine::dochost {
namespace {

class QueueRegistryTest : public testing::QueueTest {
 protected:
  workspace_host::WorkspaceHost workspace = open_workspace();

  workspace_host::WorkspaceHost open_workspace() {
    workspace_host::HostConfig c;
    c.device_id = std::string(testing::kDevice);
    c.device_name = "Laptop";
    c.platform = "linux";
    c.local_only = true;
    workspace_host::HostDeps deps;
    deps.runtime = runtime.handle();
    return workspace_host::WorkspaceHost::open(store, std::move(c), std::move(deps)).value();
  }
  void add_chat(std::string id, std::string device, proto::ChatConfig config) {
    proto::Chat chat;
    chat.id = std::move(id);
    chat.device_id = std::move(device);
    chat.cwd = "/work/" + chat.id;
    chat.config = std::move(config);
    workspace.change([&](doc::registry::RegistryDoc& d) { EXPECT_TRUE(d.upsert_chat(chat).has_value()); });
  }
  void TearDown() override {
    workspace.shutdown();
    QueueTest::TearDown();
  }
};

TEST_F(QueueRegistryTest, RowsDecideLifetimesAndRunRequests) {
  proto::ChatConfig config;
  config.harness = proto::HarnessId::Kind::Codex;
  config.plan = true;
  add_chat("cloudy", "cloud-x", config);
  add_chat("local", "dev-2", config);
  auto services = this->services();
  services.registry = workspace_queue_registry(workspace);
  const QueueOps queue(host, services);
  EXPECT_EQ(queue.command_lifetime_ms("cloudy"), 604'800'000);
  EXPECT_EQ(queue.command_lifetime_ms("local"), 86'400'000);
  EXPECT_EQ(queue.command_lifetime_ms("missing"), 86'400'000);

  const auto request = request_from_chat_row(services.registry.get(), "local", "hi");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->harness, config.harness);
  EXPECT_TRUE(request->plan);
  EXPECT_EQ(request->cwd, "/work/local");
  EXPECT_EQ(request_from_chat_row(services.registry.get(), "missing", "hi"), std::nullopt);
}

TEST_F(QueueRegistryTest, SourceContextLandsInTheChatRow) {
  add_chat("c1", std::string(testing::kDevice), proto::ChatConfig{});
  auto registry = workspace_queue_registry(workspace);
  proto::ConversationSourceContext context;
  context.checkout_id = "abc";
  context.repo_root = "/repo";
  context.cwd = "/repo/sub";
  context.branch = "main";
  context.observed_at = *base::UtcTime::from_unix_millis(1'700'000'000'000);
  ASSERT_TRUE(registry->set_chat_source_context("c1", context).has_value());
  EXPECT_EQ(workspace.chat("c1").value()->source_context, context);
  // A chat the registry does not hold takes nothing and fails nothing.
  EXPECT_TRUE(registry->set_chat_source_context("gone", context).has_value());
}

}  // namespace
}  // namespace quarn::engine::dochost
