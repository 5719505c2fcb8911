// The engine's own writes through a chat handle: turn failure notes,
// provider switch markers, abandoned streams and voice transcripts.
#include "host_test_support.h"

namespace quarn::engine::dochost {
namespace {

using testing::entry;
using testing::entry_ids;
using doc::MessageRole;

class HandleOps : public ::testing::Test {
 protected:
  std::shared_ptr<ChatDocHandle> handle = std::make_shared<ChatDocHandle>(
      "c1", std::string(testing::kDevice), std::make_shared<doc::SessionDoc>(doc::SessionDoc::init("c1").value()), 2,
      std::make_shared<rt::Notify>(), std::nullopt);
  doc::SessionDoc& d() { return *handle->doc(); }
  void push(doc::SessionMessageEntry e) { ASSERT_TRUE(d().push_message(e).has_value()); }
  ProviderSwitchSide side(proto::HarnessId h, std::string label) { return {h, std::move(label)}; }
};

TEST_F(HandleOps, TurnFailureNoteIsWrittenOnceAndPublished) {
  push(entry("m1"));
  auto rx = handle->watch_messages();
  ASSERT_TRUE(handle->note_turn_failure("m1", "The agent stopped.").has_value());
  ASSERT_TRUE(handle->note_turn_failure("m1", "again").has_value());
  const auto entries = d().read_entries().value();
  ASSERT_EQ(entries.size(), 2u);
  const auto& note = entries[1];
  EXPECT_EQ(note.id, "m1-interrupted");
  EXPECT_EQ(note.role, MessageRole::Assistant);
  EXPECT_EQ(note.status, doc::MessageStatus::Aborted);
  EXPECT_EQ(note.device_id, testing::kDevice);
  ASSERT_EQ(note.parts.size(), 1u);
  EXPECT_EQ(note.parts[0].id, "m1-interrupted-note");
  ASSERT_TRUE(note.parts[0].as<doc::ErrorPart>());
  EXPECT_EQ(note.parts[0].as<doc::ErrorPart>()->message, "The agent stopped.");
  EXPECT_EQ(rx.get().entries->size(), 2u);
}

TEST_F(HandleOps, ProviderSwitchMarkerLandsBeforeTheUnansweredMessages) {
  const auto codex = side(proto::HarnessId::Kind::Codex, "OpenAI");
  const auto claude = side(proto::HarnessId::Kind::ClaudeCode, "Anthropic");
  EXPECT_EQ(handle->write_provider_switch(claude, codex, 5).value(), false);  // empty transcript
  EXPECT_TRUE(entry_ids(d()).empty());

  push(entry("u1"));
  push(entry("a1", MessageRole::Assistant));
  push(entry("u2"));
  ASSERT_EQ(handle->write_provider_switch(claude, codex, 1234).value(), true);
  EXPECT_EQ(entry_ids(d()), (std::vector<std::string>{"u1", "a1", "switch:1234", "u2"}));
  const auto marker = d().read_entries().value()[2];
  EXPECT_EQ(marker.role, MessageRole::System);
  EXPECT_EQ(marker.created_at, 1234);
  const auto* sw = marker.parts.at(0).as<doc::SwitchPart>();
  ASSERT_TRUE(sw);
  EXPECT_EQ(marker.parts[0].id, "switch:1234");
  EXPECT_EQ(sw->from, "Anthropic");
  EXPECT_EQ(sw->to, "OpenAI");
  EXPECT_EQ(sw->from_harness, "claude-code");
  EXPECT_EQ(sw->to_harness, "codex");
  EXPECT_TRUE(d().provider_switched());
  // Same target again, at any time: nothing.
  EXPECT_EQ(handle->write_provider_switch(claude, codex, 9999).value(), false);

  // A fork after the newest switch hides it.
  push(entry("f", MessageRole::System, {doc::MessagePart{"fork", doc::ForkPart{"src", "Source"}}}));
  EXPECT_EQ(handle->write_provider_switch(claude, codex, 2000).value(), true);

  // A registry agent writes and recognises its own slug.
  const auto acp = side(proto::HarnessId::from_slug("acp.gemini").value(), "Google");
  EXPECT_EQ(handle->write_provider_switch(codex, acp, 3000).value(), true);
  EXPECT_EQ(d().read_entries().value().back().parts[0].as<doc::SwitchPart>()->to_harness, "acp.gemini");
  EXPECT_EQ(handle->write_provider_switch(codex, acp, 3001).value(), false);
}

TEST_F(HandleOps, ProviderSwitchOnlyUserEntriesGoesFirst) {
  push(entry("u1"));
  push(entry("u2"));
  ASSERT_TRUE(handle->write_provider_switch(side(proto::HarnessId::Kind::ClaudeCode, "a"),
                                            side(proto::HarnessId::Kind::Codex, "b"), 7)
                  .value());
  EXPECT_EQ(entry_ids(d()), (std::vector<std::string>{"switch:7", "u1", "u2"}));
}

TEST_F(HandleOps, AbandonedStreamsOfThisDeviceAreAbortedWithARecoveryNote) {
  auto streaming = entry("a-mine", MessageRole::Assistant);
  streaming.status = doc::MessageStatus::Streaming;
  streaming.created_at = 77;
  auto foreign = streaming;
  foreign.id = "a-other";
  foreign.device_id = "dev-2";
  push(streaming);
  push(foreign);
  auto rx = handle->watch_messages();
  const auto aborted = handle->mark_abandoned_streams("Recovered after a restart.").value();
  EXPECT_EQ(aborted, (std::vector<std::pair<std::string, std::int64_t>>{{"a-mine", 77}}));
  const auto entries = d().read_entries().value();
  EXPECT_EQ(entries[0].status, doc::MessageStatus::Aborted);
  EXPECT_EQ(entries[0].parts.back().id, "a-mine-recovery");
  EXPECT_EQ(entries[1].status, doc::MessageStatus::Streaming);
  EXPECT_TRUE(rx.has_changed());
  rx.get_and_update();

  // Nothing left to abort: no result, no publication.
  EXPECT_TRUE(handle->mark_abandoned_streams("again").value().empty());
  EXPECT_FALSE(rx.has_changed());
}

TEST_F(HandleOps, VoiceTranscriptIsCommittedOnce) {
  doc::CanonicalVoiceTranscript t{"session", "item-1", "hello there", std::nullopt, MessageRole::User};
  auto first = handle->commit_voice(t);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value());
  EXPECT_FALSE(handle->commit_voice(t).value().has_value());
  EXPECT_EQ(d().read_entries().value().size(), 1u);
  t.voice_session_key = "";
  auto bad = handle->commit_voice(t);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("doc: ")) << bad.error().message();
}

}  // namespace
}  // namespace quarn::engine::dochost
