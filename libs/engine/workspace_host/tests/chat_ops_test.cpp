// The host's composite chat operations on a real replica.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

#include "host_fixture.h"
#include "proto/projectless.h"

namespace quarn::engine::workspace_host::test {
namespace {

namespace registry = doc::registry;
using ::testing::StartsWith;

class ChatOpsTest : public HostTest {
 protected:
  NewChat chat(std::string id) {
    NewChat c;
    c.chat_id = std::move(id);
    c.device_id = "dev-a";
    c.config.harness = proto::HarnessId::Kind::Mock;
    return c;
  }
  proto::Chat row(std::string_view id) {
    auto r = host_->chat(id);
    EXPECT_TRUE(r && *r) << id;
    return r && *r ? **r : proto::Chat{};
  }
  std::uint64_t changes() { return host_->changes_watch().get(); }
  void put_space(std::string id, std::string device, std::string path) {
    proto::Space s;
    s.id = std::move(id);
    s.device_id = std::move(device);
    s.path = std::move(path);
    host_->change([&](registry::RegistryDoc& d) { d.upsert_space(s); });
  }
  void put_device(std::string id, std::vector<std::string> capabilities) {
    proto::Device d;
    d.id = std::move(id);
    d.name = d.id;
    d.capabilities = std::move(capabilities);
    host_->change([&](registry::RegistryDoc& doc) { doc.upsert_device(d); });
  }
};

TEST_F(ChatOpsTest, CreateChatHostedRowAndRepeats) {
  open();
  ASSERT_TRUE(host_->create_chat_hosted(chat("c1")));
  const proto::Chat c = row("c1");
  EXPECT_EQ(c.device_id, "dev-a");
  EXPECT_EQ(c.room_gen, 2u);
  EXPECT_FALSE(c.archived);
  EXPECT_EQ(c.created_at.unix_millis(), kStartMs);
  ASSERT_TRUE(c.cwd);
  EXPECT_TRUE(proto::projectless::is_scratch_cwd(*c.cwd)) << *c.cwd;

  const std::uint64_t before = changes();
  NewChat again = chat("c1");
  again.cwd = "/elsewhere";
  ASSERT_TRUE(host_->create_chat_hosted(again));
  EXPECT_EQ(changes(), before) << "creating a chat twice writes nothing";
  EXPECT_EQ(row("c1").cwd, c.cwd);
}

TEST_F(ChatOpsTest, CreateChatRefusals) {
  open();
  NewChat nowhere = chat("c1");
  nowhere.device_id.reset();
  EXPECT_EQ(host_->create_chat_hosted(nowhere).error().message(), "createChat needs a spaceId or a deviceId");
  NewChat unknown = chat("c1");
  unknown.space_id = "s9";
  EXPECT_EQ(host_->create_chat_hosted(unknown).error().message(), "no such space: s9");
}

TEST_F(ChatOpsTest, CreateChatChoosesTheFolder) {
  open();
  put_space("s1", "dev-b", "/work/p");
  put_device("dev-old", {});
  put_device("dev-new", {"projectless-scratch-v1"});
  const struct {
    const char* id;
    std::optional<std::string> space;
    std::optional<std::string> device;
    std::optional<std::string> cwd;
    std::string host;
    std::string folder;  // "scratch": a fresh scratch folder
  } cases[] = {
      {"in-space", "s1", std::nullopt, std::nullopt, "dev-b", "/work/p"},
      {"old-host", std::nullopt, "dev-old", std::nullopt, "dev-old", "~"},
      {"new-host", std::nullopt, "dev-new", "~", "dev-new", "scratch"},
      {"padded-home", std::nullopt, "dev-a", "  ~/  ", "dev-a", "scratch"},
      {"given", std::nullopt, "dev-a", "/src/x", "dev-a", "/src/x"},
      {"kept-scratch", std::nullopt, "dev-a", " ~/.mirravel-light/scratch/keep ", "dev-a",
       "~/.mirravel-light/scratch/keep"},
  };
  for (const auto& c : cases) {
    NewChat n = chat(c.id);
    n.space_id = c.space;
    n.device_id = c.device;
    n.cwd = c.cwd;
    ASSERT_TRUE(host_->create_chat_hosted(n)) << c.id;
    const proto::Chat made = row(c.id);
    EXPECT_EQ(made.device_id, c.host) << c.id;
    ASSERT_TRUE(made.cwd) << c.id;
    if (c.folder == "scratch") {
      EXPECT_TRUE(proto::projectless::is_scratch_cwd(*made.cwd)) << c.id << " " << *made.cwd;
    } else {
      EXPECT_EQ(*made.cwd, c.folder) << c.id;
    }
    EXPECT_EQ(made.space_id.has_value(), c.space.has_value()) << c.id;
  }
}

TEST_F(ChatOpsTest, BlankParentIsDroppedWithItsKind) {
  open();
  NewChat blank = chat("c1");
  blank.parent_chat_id = "   ";
  blank.child_kind = proto::ChildKind::kSide;
  ASSERT_TRUE(host_->create_chat_hosted(blank));
  EXPECT_FALSE(row("c1").parent_chat_id);
  EXPECT_FALSE(row("c1").child_kind);
  NewChat side = chat("c2");
  side.parent_chat_id = "c1";
  side.child_kind = proto::ChildKind::kSide;
  ASSERT_TRUE(host_->create_chat_hosted(side));
  EXPECT_EQ(row("c2").parent_chat_id, "c1");
  EXPECT_EQ(row("c2").child_kind, proto::ChildKind::kSide);
  EXPECT_FALSE(host_->parent_unknown("c2")) << "a created chat was not claimed";
}

TEST_F(ChatOpsTest, ClaimsNeverMoveOrReviveChats) {
  open();
  proto::Chat far;
  far.id = "far";
  far.device_id = "dev-b";
  host_->change([&](registry::RegistryDoc& d) { ASSERT_TRUE(d.upsert_chat(far)); });
  ASSERT_TRUE(host_->claim_chat("far", "/x"));
  EXPECT_EQ(row("far").device_id, "dev-b");

  ASSERT_TRUE(host_->create_chat_hosted(chat("gone")));
  host_->change([&](registry::RegistryDoc& d) { (void)d.delete_chat("gone"); });
  ASSERT_TRUE(host_->claim_chat("gone", std::nullopt));
  EXPECT_TRUE(host_->chat_deleted("gone"));
  EXPECT_FALSE(*host_->chat("gone"));
}

TEST_F(ChatOpsTest, ClaimInANewFolderMakesOneSpace) {
  open();
  put_space("mine", "dev-a", "/known");
  ASSERT_TRUE(host_->claim_chat("c1", "/known"));
  EXPECT_EQ(row("c1").space_id, "mine");
  ASSERT_TRUE(host_->claim_chat("c2", "/new/project"));
  const proto::Chat c2 = row("c2");
  EXPECT_EQ(c2.cwd, "/new/project");
  ASSERT_TRUE(c2.space_id);
  auto space = host_->space(*c2.space_id);
  ASSERT_TRUE(space && *space);
  EXPECT_EQ((*space)->path, "/new/project");
  EXPECT_EQ((*space)->device_id, "dev-a");
  ASSERT_TRUE(host_->claim_chat("c3", " ~ "));
  EXPECT_TRUE(proto::projectless::is_scratch_cwd(*row("c3").cwd));
  EXPECT_FALSE(row("c3").space_id);
}

TEST_F(ChatOpsTest, ClaimInALinkedWorktreeFilesUnderItsMainCheckout) {
  open();
  const std::filesystem::path main = dir_.path() / "repo";
  const std::filesystem::path tree = dir_.path() / "trees" / "feature";
  std::filesystem::create_directories(main / ".git" / "worktrees" / "feature");
  std::filesystem::create_directories(tree);
  std::ofstream(tree / ".git") << "gitdir: " << (main / ".git" / "worktrees" / "feature").string() << "\n";
  // The space names the main checkout through another path to the same folder.
  put_space("repo", "dev-a", (dir_.path() / "." / "repo").string());
  ASSERT_TRUE(host_->claim_chat("c1", tree.string()));
  EXPECT_EQ(row("c1").space_id, "repo");
  EXPECT_EQ(row("c1").cwd, tree.string());

  // Without a space of its main checkout, the new space is the main checkout.
  const std::filesystem::path other = dir_.path() / "other";
  std::filesystem::create_directories(other / ".git" / "worktrees" / "w");
  std::filesystem::create_directories(dir_.path() / "w");
  std::ofstream(dir_.path() / "w" / ".git") << "gitdir: " << (other / ".git" / "worktrees" / "w").string() << "\n";
  ASSERT_TRUE(host_->claim_chat("c2", (dir_.path() / "w").string()));
  auto space = host_->space(*row("c2").space_id);
  ASSERT_TRUE(space && *space);
  EXPECT_EQ((*space)->path, other.string());
}

TEST_F(ChatOpsTest, NoteMessageClaimsAndKeepsAPreview) {
  open();
  const std::string long_text(500, 'x');
  host_->note_message("c1", long_text);
  const proto::Chat c = row("c1");
  EXPECT_EQ(c.device_id, "dev-a");
  ASSERT_TRUE(c.last_message_preview);
  EXPECT_EQ(c.last_message_preview->size(), 120u);
  EXPECT_TRUE(host_->parent_unknown("c1")) << "claimed without a parent";
  EXPECT_FALSE(host_->parent_unknown("never-seen"));
}

TEST_F(ChatOpsTest, HarnessSessionAndConfigReads) {
  open();
  EXPECT_FALSE(host_->chat_harness_session("c1"));
  EXPECT_FALSE(host_->chat_config("c1"));
  ASSERT_TRUE(host_->create_chat_hosted(chat("c1")));
  EXPECT_FALSE(host_->chat_harness_session("c1")) << "no agent session recorded yet";
  ASSERT_TRUE(host_->chat_config("c1"));
  EXPECT_EQ(host_->chat_config("c1")->harness, proto::HarnessId::Kind::Mock);

  host_->set_chat_harness_session("c1", "sess-1", "/w", proto::HarnessId(proto::HarnessId::Kind::Codex));
  auto session = host_->chat_harness_session("c1");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->session_id, "sess-1");
  EXPECT_EQ(session->cwd, "/w");
  EXPECT_EQ(session->harness, proto::HarnessId::Kind::Codex);
  EXPECT_EQ(row("c1").harness_session_harness, "codex");
}

}  // namespace
}  // namespace quarn::engine::workspace_host::test
