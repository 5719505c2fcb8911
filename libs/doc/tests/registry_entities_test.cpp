#include <gtest/gtest.h>

#include "base/json/writer.h"
#include "doc/registry/registry_doc.h"
#include "doc/workspace/workspace_doc.h"
#include "proto/entities.h"
#include "registry_support.h"
#include "test_support.h"

namespace quarn::doc::registry {
namespace {

using testing::fields_of;

base::UtcTime at_ms(std::int64_t ms) { return *base::UtcTime::from_unix_millis(ms); }

proto::Chat make_chat(std::string id, std::optional<std::string> space = std::nullopt) {
  proto::Chat c;
  c.id = std::move(id);
  c.device_id = "dev-a";
  c.title = "T";
  c.cwd = "/w";
  c.space_id = std::move(space);
  c.created_at = at_ms(1000);
  return c;
}

std::size_t queued_ops(const RegistryDoc& doc) {
  std::size_t n = 0;
  for (const auto& b : doc.pending()) n += b.ops.size();
  return n;
}

TEST(RegistryChatRowsTest, EncodingsAndChangeTests) {
  proto::ChatConfig config;
  config.harness = proto::HarnessId(proto::HarnessId::Kind::Codex);
  config.sandbox = proto::SandboxLevel::kReadOnly;
  EXPECT_EQ(json::to_value(config).as_object().size(), 5u);
  EXPECT_EQ(json::to_string(config),
            R"({"harness":"codex","model":null,"reasoning":null,"modelOptions":{},"sandbox":"read-only"})");
  config.access = proto::AccessMode::kAuto;
  config.plan = true;
  EXPECT_EQ(json::to_value(config).as_object().size(), 7u);

  proto::ConversationSourceContext ctx{"k", "/r", "/w", "main", std::nullopt, at_ms(1734264000000)};
  EXPECT_EQ(json::to_string(ctx),
            R"({"checkoutId":"k","repoRoot":"/r","cwd":"/w","branch":"main","observedAt":"2024-12-15T12:00:00Z"})");

  RegistryDoc doc("dev-a");
  ASSERT_TRUE(doc.upsert_chat(make_chat("c")));
  auto row = doc.effective_row("chats", "c");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->fields.at("createdAt").as_int64(), 1000);
  EXPECT_FALSE(row->fields.contains("sleepUntil"));
  std::size_t base = queued_ops(doc);

  // Same cwd: nothing queued, still true. Same title: still queued.
  EXPECT_TRUE(doc.set_chat_cwd("c", "/w"));
  EXPECT_EQ(queued_ops(doc), base);
  std::string title_clock = doc.effective_row("chats", "c")->clocks.at("title");
  auto writes = doc.change_count();
  EXPECT_TRUE(doc.rename_chat("c", "T"));
  EXPECT_GT(doc.change_count(), writes);
  EXPECT_GT(doc.effective_row("chats", "c")->clocks.at("title"), title_clock);

  // A source context differing only in observedAt queues nothing.
  ASSERT_TRUE(*doc.set_chat_source_context("c", ctx));
  auto count = doc.change_count();
  auto later = ctx;
  later.observed_at = at_ms(1734264999999);
  ASSERT_TRUE(*doc.set_chat_source_context("c", later));
  EXPECT_EQ(doc.change_count(), count);
  later.head_sha = "abc";
  ASSERT_TRUE(*doc.set_chat_source_context("c", later));
  EXPECT_GT(doc.change_count(), count);
  EXPECT_EQ(doc.effective_row("chats", "c")->fields.at("sourceContext").as_object().at("headSha").as_string(),
            "abc");

  // Seen marks only move forward; a stored floating point mark is overwritten.
  EXPECT_TRUE(doc.set_chat_seen("c", at_ms(5000)));
  count = doc.change_count();
  EXPECT_TRUE(doc.set_chat_seen("c", at_ms(5000)));
  EXPECT_TRUE(doc.set_chat_seen("c", at_ms(4000)));
  EXPECT_EQ(doc.change_count(), count);
  doc.update_changed("c", {{"lastSeenAt", json::Value(9000.5)}});
  EXPECT_TRUE(doc.set_chat_seen("c", at_ms(6000)));
  EXPECT_EQ(doc.effective_row("chats", "c")->fields.at("lastSeenAt").as_int64(), 6000);

  EXPECT_TRUE(doc.set_chat_activity("c", std::nullopt, std::nullopt));
  EXPECT_TRUE(doc.set_chat_activity("c", -5, std::nullopt));
  EXPECT_EQ(doc.effective_row("chats", "c")->fields.at("lastMessageAt").as_int64(), -5);

  // Every setter on a deleted chat answers false and writes nothing.
  EXPECT_TRUE(doc.delete_chat("c"));
  count = doc.change_count();
  EXPECT_FALSE(doc.rename_chat("c", "x"));
  EXPECT_FALSE(doc.set_chat_cwd("c", "/x"));
  EXPECT_FALSE(doc.set_chat_host("c", "d"));
  EXPECT_FALSE(doc.set_chat_branch("c", "b"));
  EXPECT_FALSE(doc.set_chat_checkout("c", "k"));
  EXPECT_FALSE(*doc.set_chat_config("c", config));
  EXPECT_FALSE(*doc.set_chat_source_context("c", ctx));
  EXPECT_FALSE(doc.set_chat_harness_session("c", "s", "/w", std::nullopt));
  EXPECT_FALSE(doc.set_chat_last_message("c", "hi", at_ms(1)));
  EXPECT_FALSE(doc.set_chat_activity("c", 1, 1));
  EXPECT_FALSE(doc.set_chat_seen("c", at_ms(1)));
  EXPECT_FALSE(doc.set_chat_sleep("c", at_ms(1), at_ms(1)));
  EXPECT_FALSE(*doc.wake_chat("c", at_ms(1)));
  EXPECT_EQ(doc.change_count(), count);
}

proto::Space make_space(std::string id, std::optional<std::string> repo, std::string path = "/w/app") {
  proto::Space s;
  s.id = std::move(id);
  s.device_id = "dev-a";
  s.path = std::move(path);
  s.repository_id = std::move(repo);
  s.created_at = at_ms(1000);
  return s;
}

TEST(RegistrySpaceRowsTest, RenamesCarryTheLook) {
  RegistryDoc doc("dev-a");
  doc.upsert_space(make_space("s1", "github.com/o/r"));
  doc.upsert_space(make_space("s2", "github.com/o/r"));
  doc.upsert_space(make_space("s3", "local:abc"));
  std::size_t batches = doc.pending().size();
  ASSERT_TRUE(doc.rename_space("s1", "First"));
  ASSERT_EQ(doc.pending().size(), batches + 1);
  const auto& ops = doc.pending().back().ops;
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[1].kind, "repositoryLooks");
  EXPECT_EQ(ops[1].id, repository_look_id("github.com/o/r"));
  EXPECT_EQ(ops[0].hlc, ops[1].hlc);
  ASSERT_TRUE(doc.rename_space("s3", "Local"));
  EXPECT_EQ(doc.pending().back().ops.size(), 1u);
  ASSERT_TRUE(doc.rename_space("s2", "Second"));

  auto spaces = doc.spaces_with_looks();
  ASSERT_EQ(spaces.size(), 3u);
  EXPECT_EQ(spaces[0].name, "Second");
  EXPECT_EQ(spaces[1].name, "Second");
  EXPECT_EQ(spaces[2].name, "Local");
  EXPECT_EQ((*doc.space("s1"))->name, "Second");

  // A space created with its folder's name does not change the look.
  auto named = make_space("s4", "github.com/o/r");
  named.name = "app";
  doc.upsert_space(named);
  EXPECT_EQ((*doc.space("s4"))->name, "Second");
  // Renaming it does.
  ASSERT_TRUE(doc.rename_space("s4", "Fourth"));
  EXPECT_EQ((*doc.space("s1"))->name, "Fourth");

  // Clearing the name of one clears it for every space of the repository.
  ASSERT_TRUE(doc.rename_space("s1", std::nullopt));
  EXPECT_FALSE((*doc.space("s4"))->name);
  EXPECT_EQ((*doc.space("s4"))->display_name(), "app");
  EXPECT_EQ((*doc.space("s3"))->name, "Local");

  // A deleted space: false and no look write either.
  ASSERT_TRUE(doc.delete_space("s2"));
  auto count = doc.change_count();
  EXPECT_FALSE(doc.set_space_icon("s2", proto::SpaceIcon{std::nullopt, std::nullopt, "teal"}));
  EXPECT_EQ(doc.change_count(), count);
}

TEST(RegistryDeletionTest, DeletesClaimsAndSleep) {
  RegistryDoc doc("dev-a");
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(doc.upsert_chat(make_chat("c" + std::to_string(i), "sp")));
  ASSERT_TRUE(doc.upsert_chat(make_chat("other", "elsewhere")));
  doc.upsert_space(make_space("sp", std::nullopt));
  auto before = doc.pending().size();
  auto deleted = doc.delete_space("sp");
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(deleted->existed);
  EXPECT_EQ(deleted->chat_ids.size(), 200u);
  ASSERT_EQ(doc.pending().size(), before + 2);
  const auto& big = doc.pending()[before];
  const auto& small = doc.pending()[before + 1];
  ASSERT_EQ(big.ops.size(), 400u);
  ASSERT_EQ(small.ops.size(), 1u);
  EXPECT_EQ(small.ops[0].kind, "spaces");
  for (const auto& op : big.ops) EXPECT_EQ(op.hlc, small.ops[0].hlc);
  EXPECT_EQ(doc.read_chats()->size(), 1u);

  before = doc.pending().size();
  EXPECT_FALSE(doc.delete_chat("nobody"));
  ASSERT_EQ(doc.pending().size(), before + 1);
  EXPECT_EQ(doc.pending().back().ops.size(), 2u);
  EXPECT_FALSE(doc.delete_device("nobody"));
  EXPECT_EQ(doc.pending().size(), before + 1);

  doc.claim_chat("new", std::nullopt, std::nullopt, at_ms(7000));
  auto claimed = doc.effective_row("chats", "new");
  ASSERT_TRUE(claimed);
  EXPECT_EQ(testing::fields_text(*claimed), R"({"createdAt":7000,"deviceId":"dev-a","id":"new"})");

  ASSERT_TRUE(doc.set_chat_sleep("new", at_ms(10000), at_ms(7000)));
  EXPECT_FALSE(*doc.wake_chat("new", at_ms(10000)));
  base::UtcTime just_before = at_ms(10000);
  just_before.seconds -= 1;
  just_before.nanos = 999999999;
  EXPECT_TRUE(*doc.wake_chat("new", just_before));
  EXPECT_EQ(doc.effective_row("chats", "new")->fields.at("sleepWokeAt").as_int64(), 9999);
  EXPECT_FALSE(*doc.wake_chat("new", at_ms(8000)));
  ASSERT_TRUE(doc.set_chat_sleep("new", std::nullopt, at_ms(7000)));
  EXPECT_FALSE(doc.effective_row("chats", "new")->fields.contains("sleepUntil"));
}

TEST(RegistryReadTest, CacheDecodesOnlyWhatChanged) {
  doc::testing::CapturedLog log("quarn_doc::registry");
  RegistryDoc doc("dev-a");
  ASSERT_TRUE(doc.upsert_chat(make_chat("b")));
  ASSERT_TRUE(doc.upsert_chat(make_chat("a")));
  ASSERT_TRUE(doc.upsert_chat(make_chat("B")));
  doc.local_op("chats", "bad", OpKind::kUpsert, fields_of(R"({"id":"bad"})"));
  auto chats = doc.read_chats();
  ASSERT_TRUE(chats);
  ASSERT_EQ(chats->size(), 3u);
  EXPECT_EQ((*chats)[0].id, "B");
  EXPECT_EQ((*chats)[1].id, "a");
  auto warnings = log.with("skipping malformed registry row");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("kind=chats row=bad"), std::string::npos);
  EXPECT_FALSE(*doc.chat("bad"));

  auto decodes = doc.cache().decode_count();
  ASSERT_TRUE(doc.read_chats());
  EXPECT_EQ(doc.cache().decode_count(), decodes);

  doc.take_pushable();  // nothing left to compact: the change below stays its own batch
  auto chats_version = doc.kind_version("chats");
  auto spaces_version = doc.kind_version("spaces");
  ASSERT_TRUE(doc.rename_chat("a", "renamed"));
  EXPECT_GT(doc.kind_version("chats"), chats_version);
  EXPECT_EQ(doc.kind_version("spaces"), spaces_version);
  auto again = doc.read_chats();
  EXPECT_EQ(doc.cache().decode_count(), decodes + 1);
  EXPECT_EQ((*again)[1].title, "renamed");

  // A server state replacing all rows makes the next read rebuild in full.
  doc.apply_state(1, true, 0, {});
  EXPECT_GT(doc.kind_version("spaces"), spaces_version);
  ASSERT_EQ(doc.read_chats()->size(), 3u);  // still queued
  auto all = doc.read_all();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->devices.empty());
}

TEST(RegistrySeedTest, SeedsInBatchesWithDatedStamps) {
  workspace::WorkspaceContents contents;
  proto::Device bare;
  bare.id = "d0";
  bare.name = "n";
  bare.platform = "linux";
  contents.devices.push_back(bare);
  for (int i = 0; i < 300; ++i) contents.chats.push_back(make_chat("c" + std::to_string(i)));
  contents.chats[0].last_seen_at = at_ms(99999);
  contents.chats[0].last_message_at = at_ms(5000);
  contents.chats[1].created_at = at_ms(-5000);
  for (int i = 0; i < 100; ++i) {
    proto::Session s;
    s.chat_id = "c" + std::to_string(i);
    s.device_id = "dev-a";
    s.updated_at = at_ms(3000);
    contents.sessions.push_back(s);
  }
  RegistryDoc doc("dev-a");
  auto n = doc.seed_from_workspace(contents);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 401u);
  ASSERT_EQ(doc.pending().size(), 2u);
  EXPECT_EQ(doc.pending()[0].ops.size(), 400u);
  EXPECT_EQ(doc.pending()[1].ops.size(), 1u);
  const auto& first = doc.pending()[0].ops;
  EXPECT_EQ(first[0].kind, "devices");
  EXPECT_EQ(first[0].hlc, "0000000000001-000000-migration");
  EXPECT_EQ(first[0].set->size(), 9u);
  EXPECT_EQ(first[1].hlc, "0000000099999-000000-migration");
  EXPECT_EQ(first[2].hlc, "0000000000001-000000-migration");
  EXPECT_EQ(first[1].set->size(), 18u);
  EXPECT_EQ(doc.pending()[1].ops[0].kind, "sessions");
  EXPECT_EQ(doc.pending()[1].ops[0].set->size(), 9u);
  EXPECT_EQ(doc.pending()[1].ops[0].id, "c99");
  EXPECT_EQ(*doc.seed_from_workspace({}), 0u);
  EXPECT_EQ(doc.pending().size(), 2u);
  EXPECT_EQ(doc.read_sessions()->size(), 100u);

  RegistryDoc local("dev-a");
  local.set_local_only(true);
  ASSERT_TRUE(local.seed_from_workspace(contents));
  EXPECT_TRUE(local.pending().empty());
  EXPECT_TRUE(local.local_writes());
  EXPECT_EQ(local.read_chats()->size(), 300u);
}

}  // namespace
}  // namespace quarn::doc::registry
