// Mutate and ForkSideChat over an in-process client, on the real services.
#include <gmock/gmock.h>

#include "arms_fixture.h"
#include "doc/session_doc.h"
#include "engine/rpc/list_arms.h"
#include "engine/rpc/mutate_arms.h"
#include "proto/projectless.h"

namespace quarn::engine::rpc::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace registry = doc::registry;

class MutateArmsTest : public ArmsTest {
 protected:
  std::vector<Installer> installers() const override { return {install_list_arms, install_mutate_arms}; }

  // A chat row written straight into the registry.
  void put_chat(std::string id, std::string device, std::optional<std::string> parent = std::nullopt) {
    proto::Chat c;
    c.id = std::move(id);
    c.device_id = std::move(device);
    c.parent_chat_id = std::move(parent);
    c.created_at = base::system_clock().now();
    c.config.harness = proto::HarnessId::Kind::Mock;
    services->workspace->change([&](registry::RegistryDoc& d) { ASSERT_TRUE(d.upsert_chat(c)); });
  }
  bool has_chat(std::string_view id) {
    auto row = services->workspace->chat(id);
    return row && *row;
  }
  // Writes transcript entries of (role, status) into a chat's document.
  void write_transcript(std::string_view chat, std::vector<std::pair<doc::MessageRole, doc::MessageStatus>> entries) {
    auto handle = services->docs->open(chat);
    ASSERT_TRUE(handle);
    int n = 0;
    for (auto [role, status] : entries) {
      doc::SessionMessageEntry e;
      e.id = std::string(chat) + "-e" + std::to_string(n++);
      e.role = role;
      e.status = status;
      e.device_id = std::string(kThisDevice);
      e.parts.push_back(doc::MessagePart::text(e.id + "-p", "text " + e.id));
      ASSERT_TRUE((*handle)->doc()->push_message(e));
    }
  }
  std::vector<doc::SessionMessageEntry> entries_of(std::string_view chat) {
    auto handle = services->docs->open(chat);
    EXPECT_TRUE(handle);
    return handle ? (*handle)->doc()->read_entries().value_or(std::vector<doc::SessionMessageEntry>{})
                  : std::vector<doc::SessionMessageEntry>{};
  }
};

// The main road: a chat created for this device shows in the chat list.
TEST_F(MutateArmsTest, CreateChatForThisDeviceShowsInWatchChats) {
  auto created = call("Mutate", R"({"op":"createChat","chatId":"c1","deviceId":"dev-a",
                                    "config":{"harness":"mock","sandbox":"workspace-write"}})");
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(*created, R"({"ok":true})");

  auto client = qrpc::memory_client(runtime.handle(), service);
  auto sub = run(client.subscribe_confirmed("WatchChats", json::Value(nullptr)));
  ASSERT_TRUE(sub) << sub.error().message();
  bool listed = false;
  for (int i = 0; i < 5 && !listed; ++i) {
    auto item = run(sub->next());
    ASSERT_TRUE(item);
    listed = json::write(*item).find(R"("id":"c1")") != std::string::npos;
  }
  EXPECT_TRUE(listed);
  auto row = services->workspace->chat("c1");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->device_id, kThisDevice);
  EXPECT_EQ((*row)->config.harness, proto::HarnessId::Kind::Mock);
  EXPECT_EQ((*row)->room_gen, 2u);
  ASSERT_TRUE((*row)->cwd);
  EXPECT_TRUE(proto::projectless::is_scratch_cwd(*(*row)->cwd)) << *(*row)->cwd;

  // Creating it again is harmless.
  EXPECT_EQ(call("Mutate", R"({"op":"createChat","chatId":"c1","deviceId":"dev-a"})").value_or(""), R"({"ok":true})");
}

TEST_F(MutateArmsTest, RefusalsAnswerTheirErrors) {
  put_chat("c1", "dev-a");
  const struct {
    const char* params;
    const char* error;
  } cases[] = {
      {R"({"op":"nonsense"})", "bad params: "},
      {R"({"op":"createChat","chatId":"c2"})", "createChat needs a spaceId or a deviceId"},
      {R"({"op":"createChat","chatId":"c2","spaceId":"s9"})", "no such space: s9"},
      {R"({"op":"createChat","chatId":"c2","cloud":true})", "capability error: not built yet: Cloud chats"},
      {R"({"op":"createSpace","spaceId":"s1","deviceId":"cloud-m1","path":"/r","githubRepo":"o/r"})",
       "capability error: not built yet: Cloud spaces"},
      {R"({"op":"removeDevice","deviceId":"dev-a"})", "bad params: this_device"},
      {R"({"op":"removeDevice","deviceId":"cloud-1"})", "bad params: cloud_device"},
      {R"({"op":"setChatSleep","chatId":"c1","until":9223372036854775807})", "bad params: until is no time"},
      {R"({"op":"setSpaceIcon","spaceId":"s9","icon":null})", "no such project: s9"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(error_of("Mutate", c.params), HasSubstr(c.error)) << c.params;
  }
}

TEST_F(MutateArmsTest, SleepAndSeenTakeCalendarMoments) {
  put_chat("c1", "dev-a");
  ASSERT_TRUE(call("Mutate", R"({"op":"setChatSleep","chatId":"c1","until":4102444800000})"));
  auto row = services->workspace->chat("c1");
  ASSERT_TRUE(row && *row && (*row)->sleep);
  ASSERT_TRUE(call("Mutate", R"({"op":"setChatSleep","chatId":"c1"})"));
  row = services->workspace->chat("c1");
  EXPECT_FALSE((*row)->sleep);
  // An out-of-range "at" marks the chat seen now instead of failing.
  ASSERT_TRUE(call("Mutate", R"({"op":"markChatSeen","chatId":"c1","at":9223372036854775807})"));
  row = services->workspace->chat("c1");
  ASSERT_TRUE((*row)->last_seen_at);
  EXPECT_LT((*row)->last_seen_at->unix_millis(), 4102444800000);
}

TEST_F(MutateArmsTest, DeleteChatCascadesBreadthFirstUnderCloudParentsOnly) {
  put_chat("root", "cloud-m1");
  put_chat("child", "cloud-m2", "root");
  put_chat("grand", "dev-a", "child");
  put_chat("local", "dev-a");
  put_chat("kept", "cloud-m3", "local");
  // A cycle in the parent links visits each chat once.
  put_chat("loop", "dev-a", "loop");
  for (const char* chat : {"root", "child", "grand", "kept"}) {
    write_transcript(chat, {{doc::MessageRole::User, doc::MessageStatus::Complete}});
  }

  ASSERT_EQ(call("Mutate", R"({"op":"deleteChat","chatId":"root"})").value_or(""), R"({"ok":true})");
  for (const char* chat : {"root", "child", "grand"}) {
    EXPECT_FALSE(has_chat(chat)) << chat;
    EXPECT_TRUE(services->workspace->chat_deleted(chat)) << chat;
    EXPECT_TRUE(entries_of(chat).empty()) << chat << "'s document is purged";
  }

  ASSERT_TRUE(call("Mutate", R"({"op":"deleteChat","chatId":"local"})"));
  EXPECT_FALSE(has_chat("local"));
  EXPECT_TRUE(has_chat("kept")) << "a local chat's Cloud child stays";
  EXPECT_EQ(entries_of("kept").size(), 1u);
  ASSERT_TRUE(call("Mutate", R"({"op":"deleteChat","chatId":"loop"})"));
  EXPECT_FALSE(has_chat("loop"));
}

TEST_F(MutateArmsTest, DeletingAChatWhoseRowIsGoneStillClearsWhatHangsOffIt) {
  // Another device deleted the row first: the registry writes its deletes
  // anyway and reports the row was not live, which is no failure.
  put_chat("orphan", "dev-a", "gone");
  write_transcript("gone", {{doc::MessageRole::User, doc::MessageStatus::Complete}});
  ASSERT_EQ(call("Mutate", R"({"op":"deleteChat","chatId":"gone"})").value_or(""), R"({"ok":true})");
  EXPECT_TRUE(services->workspace->chat_deleted("gone"));
  EXPECT_TRUE(entries_of("gone").empty()) << "the document is purged";
  EXPECT_FALSE(has_chat("orphan")) << "its children go with it";
}

TEST_F(MutateArmsTest, SetChatConfigChecksOnlyProviderSwitches) {
  put_chat("c1", "dev-a");
  put_chat("far", "dev-b");
  // Keeping the harness never checks turns or the host.
  EXPECT_TRUE(call("Mutate", R"({"op":"setChatConfig","chatId":"far","config":{"harness":"mock","model":"m2","sandbox":"workspace-write"}})"));
  EXPECT_EQ(error_of("Mutate", R"({"op":"setChatConfig","chatId":"far","config":{"harness":"codex","sandbox":"workspace-write"}})"),
            "This chat's computer needs a newer Mirravel to switch provider");
  services->sessions->inner().set_status_with_completion("c1", proto::SessionStatus::kWorking, true, {}, {});
  EXPECT_EQ(error_of("Mutate", R"({"op":"setChatConfig","chatId":"c1","config":{"harness":"codex","sandbox":"workspace-write"}})"),
            "Wait for the current turn to finish before switching provider");
  EXPECT_EQ((*services->workspace->chat("c1"))->config.harness, proto::HarnessId::Kind::Mock);
}

TEST_F(MutateArmsTest, ChangeSidebarPinAnswersTheWholePreferences) {
  put_chat("c1", "dev-a");
  put_chat("c2", "dev-a");
  ASSERT_TRUE(call("Mutate", R"({"op":"changeSidebarPin","change":{"action":"pin","sessionId":"c1"}})"));
  auto pinned = call("Mutate", R"({"op":"changeSidebarPin","change":{"action":"pin","sessionId":"c2"}})");
  ASSERT_TRUE(pinned) << pinned.error();
  EXPECT_THAT(*pinned, HasSubstr(R"("ok":true,"sidebarPreferences":)"));
  EXPECT_THAT(*pinned, HasSubstr("c1"));
  EXPECT_THAT(*pinned, HasSubstr("c2"));
}

TEST_F(MutateArmsTest, ForkRefusals) {
  put_chat("src", "dev-a");
  put_chat("far", "dev-b");
  put_chat("taken", "dev-a");
  write_transcript("src", {{doc::MessageRole::User, doc::MessageStatus::Complete},
                           {doc::MessageRole::Assistant, doc::MessageStatus::Streaming}});
  const struct {
    const char* params;
    const char* error;
  } cases[] = {
      {R"({"chatId":"n1","sourceChatId":"gone"})", "Source chat no longer exists"},
      {R"({"chatId":"n1","sourceChatId":"far"})", "Fork must be created on the source device"},
      {R"({"chatId":"taken","sourceChatId":"src"})", "Chat id already exists"},
      {R"({"chatId":"n1","sourceChatId":"src"})", "Wait for a completed response before starting a side chat"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of("ForkSideChat", c.params), c.error) << c.params;
  EXPECT_FALSE(has_chat("n1"));
}

TEST_F(MutateArmsTest, ForkCopiesUpToTheLastCompleteAnswer) {
  put_chat("src", "dev-a");
  write_transcript("src", {{doc::MessageRole::User, doc::MessageStatus::Complete},
                           {doc::MessageRole::Assistant, doc::MessageStatus::Complete},
                           {doc::MessageRole::User, doc::MessageStatus::Complete},
                           {doc::MessageRole::Assistant, doc::MessageStatus::Streaming}});
  // A blank parent falls back to the source.
  const char* params = R"({"chatId":"side","sourceChatId":"src","parentChatId":"  "})";
  auto forked = call("ForkSideChat", params);
  ASSERT_TRUE(forked) << forked.error();
  EXPECT_THAT(*forked, HasSubstr(R"("id":"side")"));
  EXPECT_THAT(*forked, HasSubstr(R"("parentChatId":"src")"));
  auto entries = entries_of("side");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].id, "src-e0");
  EXPECT_EQ(entries[1].id, "src-e1");
  EXPECT_EQ(entries[2].role, doc::MessageRole::System);
  ASSERT_EQ(entries[2].parts.size(), 1u);
  const auto* fork = entries[2].parts[0].as<doc::ForkPart>();
  ASSERT_NE(fork, nullptr);
  EXPECT_EQ(fork->source_chat_id, "src");
  EXPECT_EQ(fork->source_title, "New session");

  // The same fork again answers the chat made first and copies nothing more.
  auto again = call("ForkSideChat", params);
  ASSERT_TRUE(again) << again.error();
  EXPECT_THAT(*again, HasSubstr(R"("id":"side")"));
  EXPECT_EQ(entries_of("side").size(), 3u);
}

}  // namespace
}  // namespace quarn::engine::rpc::testing
