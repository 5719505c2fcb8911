// The engine's services opened on a scratch data directory, with the mock
// agent: a queued message in a chat that works in a git checkout gets the
// checkout stamped on its row, and a `run` command that asks for a worktree
// gets one made, claimed and recorded before its turn starts.
#include <chrono>
#include <functional>
#include <thread>

#include "base/crypto.h"
#include "base/testing/eventually.h"
#include "engine/assembly/run_preparation.h"
#include "engine/assembly/services.h"
#include "engine/core/data_dir.h"
#include "engine/dochost/drain.h"
#include "engine/dochost/queue_ops.h"
#include "git_fixture.h"
#include "rt/runtime.h"
#include "rt/task.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarn::engine::assembly {
namespace {

using ::quarn::testing::eventually;

using namespace std::chrono_literals;
using test::git_out;
namespace fs = std::filesystem;
using test::make_repo;

using test::kDevice;

boost::asio::awaitable<std::expected<std::shared_ptr<EngineServices>, core::EngineError>> open_on_runtime(
    ServicesConfig config) {
  co_return open_services(std::move(config));
}

class Prepared : public ::testing::Test {
 protected:
  void SetUp() override {
    make_repo(repo);
    ServicesConfig config;
    config.data_dir = tmp.path() / "data";
    ASSERT_TRUE(core::DataDir(config.data_dir).create());
    config.device_id = std::string(kDevice);
    config.default_harness = proto::HarnessId::Kind::Mock;
    const std::string worktrees = (tmp.path() / "worktrees").string();
    config.env = [worktrees](std::string_view name) -> std::optional<std::string> {
      if (name == "MIRRAVEL_LIGHT_WORKTREES_DIR") return worktrees;
      return std::nullopt;
    };
    auto opened = rt::block_on(runtime.handle(), open_on_runtime(std::move(config)));
    ASSERT_TRUE(opened) << opened.error().message();
    s = std::move(*opened);
  }
  void TearDown() override {
    if (s) rt::block_on(runtime.handle(), close_services(s));
    s.reset();
    // What still runs once the services are closed (the hosts' watch loops)
    // ends at once instead of after the runtime's grace period.
    runtime.shutdown(std::chrono::milliseconds(0));
  }

  std::optional<proto::Chat> row(std::string_view chat) const {
    auto read = s->workspace->chat(chat);
    return read ? *read : std::nullopt;
  }
  std::optional<doc::SessionCommandEntry> command(std::string_view chat, std::string_view id) const {
    auto handle = s->docs->find_open(chat);
    if (!handle) return std::nullopt;
    for (auto& c : handle->doc()->read_commands()) {
      if (c.id == id) return c;
    }
    return std::nullopt;
  }
  std::string queue_run(std::string_view chat, proto::RunRequest request) {
    auto id = s->queue->queue_command_with_transfers(
        chat, doc::CommandRun{.request = std::move(request), .message_id = "m-" + std::string(chat)}, {});
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    return id ? *id : std::string();
  }
  bool settled(std::string_view chat, std::string_view id) const {
    auto c = command(chat, id);
    return c && c->status != doc::SessionCommandStatus::Pending;
  }
  static proto::RunRequest mock_request(std::string prompt) {
    proto::RunRequest request;
    request.prompt = std::move(prompt);
    request.harness = proto::HarnessId::Kind::Mock;
    return request;
  }

  testing::TempDir tmp;
  fs::path repo = tmp.path() / "repo";
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 8, .clock = {}}};
  std::shared_ptr<EngineServices> s;
};

TEST_F(Prepared, AQueuedMessageStampsTheCheckoutItRunsIn) {
  workspace_host::NewChat chat;
  chat.chat_id = "chat-git";
  chat.device_id = std::string(kDevice);
  chat.config.harness = proto::HarnessId::Kind::Mock;
  chat.cwd = repo.string();
  ASSERT_TRUE(s->workspace->create_chat_hosted(chat));
  auto queued = s->queue->queue_message_with_transfers("chat-git", "hello", {}, false, {});
  ASSERT_TRUE(queued) << queued.error().message();

  ASSERT_TRUE(eventually([&] { return row("chat-git") && row("chat-git")->source_context; }));
  const proto::ConversationSourceContext context = *row("chat-git")->source_context;
  std::string id_bytes(kDevice);
  id_bytes.push_back('\0');
  id_bytes += fs::canonical(repo / ".git").string();
  EXPECT_EQ(context.checkout_id, base::sha256_hex(id_bytes));
  EXPECT_EQ(context.repo_root, fs::canonical(repo).string());
  EXPECT_EQ(context.branch, "main");
  EXPECT_EQ(context.head_sha, git_out(repo, "rev-parse HEAD"));
  EXPECT_EQ(context.cwd, repo.string());
  EXPECT_EQ(row("chat-git")->branch, "main");
  EXPECT_EQ(row("chat-git")->checkout_id, context.checkout_id);
}

TEST_F(Prepared, ARunAskingForAWorktreeGetsOneClaimedAndRecorded) {
  // The registry has no row for this chat: the run makes this device its host.
  proto::RunRequest request = mock_request("build it");
  request.worktree = proto::WorktreeSpec{.repo_path = repo.string(), .base = "main", .space_id = std::nullopt};
  const std::string first = queue_run("chat-wt", request);
  ASSERT_TRUE(eventually([&] { return settled("chat-wt", first); }));
  EXPECT_EQ(command("chat-wt", first)->status, doc::SessionCommandStatus::Applied)
      << command("chat-wt", first)->resolution.value_or("");

  const std::optional<proto::Chat> claimed = row("chat-wt");
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->device_id, kDevice);
  ASSERT_TRUE(claimed->cwd && claimed->branch);
  const fs::path made = *claimed->cwd;
  EXPECT_EQ(made.parent_path(), tmp.path() / "worktrees" / "repo");
  EXPECT_TRUE(claimed->branch->starts_with("mirravel-light/"));
  EXPECT_EQ(git_out(made, "branch --show-current"), *claimed->branch);
  EXPECT_EQ(git_out(made, "rev-parse HEAD"), git_out(repo, "rev-parse main"));
  EXPECT_EQ(claimed->config.harness, proto::HarnessId(proto::HarnessId::Kind::Mock));
  // Filed under a space of the main checkout, the worktree kept as its folder.
  ASSERT_TRUE(claimed->space_id);
  EXPECT_EQ(s->workspace->space(*claimed->space_id)->value().path, repo.string());

  // The turn ran in the worktree, and its checkout is the one stamped.
  const auto last = s->sessions->last_request("chat-wt");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->cwd, made.string());
  EXPECT_FALSE(last->worktree);
  ASSERT_TRUE(eventually([&] { return row("chat-wt")->source_context.has_value(); }));
  EXPECT_EQ(row("chat-wt")->source_context->repo_root, fs::canonical(made).string());
  EXPECT_EQ(row("chat-wt")->source_context->branch, *claimed->branch);

  // The same request again reuses the chat's worktree.
  const std::string worktrees_before = git_out(repo, "worktree list --porcelain");
  const std::string second = queue_run("chat-wt", request);
  ASSERT_TRUE(eventually([&] { return settled("chat-wt", second); }));
  EXPECT_EQ(command("chat-wt", second)->status, doc::SessionCommandStatus::Applied);
  EXPECT_EQ(git_out(repo, "worktree list --porcelain"), worktrees_before);
  EXPECT_EQ(row("chat-wt")->cwd, made.string());
}

TEST_F(Prepared, AWorktreeThatCannotBeMadeRejectsTheRun) {
  proto::RunRequest request = mock_request("build it");
  request.worktree = proto::WorktreeSpec{.repo_path = repo.string(), .base = "no-such-base", .space_id = std::nullopt};
  const std::string id = queue_run("chat-bad", request);
  ASSERT_TRUE(eventually([&] { return settled("chat-bad", id); }));
  const auto c = command("chat-bad", id);
  EXPECT_EQ(c->status, doc::SessionCommandStatus::Rejected);
  EXPECT_TRUE(c->resolution && c->resolution->starts_with("git: ")) << c->resolution.value_or("");
  EXPECT_FALSE(s->sessions->last_request("chat-bad"));
  EXPECT_FALSE(row("chat-bad"));  // nothing was claimed
}

TEST(ScratchChatCwd, OnlyAProjectlessScratchFolder) {
  struct Case {
    std::optional<std::string> cwd;
    std::optional<std::string> space;
    std::optional<std::string> expected;
  };
  const std::string scratch = "~/.mirravel-light/scratch/2026-01-01-abcd1234";
  const std::vector<Case> cases{
      {scratch, std::nullopt, scratch},
      {scratch, std::string("space-1"), std::nullopt},
      {std::string("/work/p"), std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    proto::Chat row;
    row.cwd = c.cwd;
    row.space_id = c.space;
    EXPECT_EQ(scratch_chat_cwd(row), c.expected);
  }
}

}  // namespace
}  // namespace quarn::engine::assembly
