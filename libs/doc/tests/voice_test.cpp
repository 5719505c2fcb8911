#include "doc/voice.h"

#include <gtest/gtest.h>

#include "doc/session_doc.h"
#include "test_support.h"

namespace quarn::doc {
namespace {

CanonicalVoiceTranscript utterance(std::string session, std::string item, std::string text) {
  return {std::move(session), std::move(item), std::move(text), std::nullopt, MessageRole::User};
}

TEST(VoiceCommit, CanonicalIds) {
  EXPECT_EQ(canonical_voice_entry_id("ab", "i1"), "voice:2:ab:i1");
  EXPECT_EQ(canonical_voice_entry_id("a:b", "c"), "voice:3:a:b:c");
  EXPECT_EQ(canonical_voice_entry_id("a", "b:c"), "voice:1:a:b:c");
  EXPECT_EQ(canonical_voice_entry_id("\xC3\xA9", "x"), "voice:2:\xC3\xA9:x");
}

TEST(VoiceCommit, WritesOnceWithOneTextPart) {
  auto doc = SessionDoc::init("c1").value();
  auto first = commit_voice_transcript(doc, utterance("ab", "i1", " Hello there \n"), "dev-v", 4242);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, "voice:2:ab:i1");
  auto again = commit_voice_transcript(doc, utterance("ab", "i1", "Hello there"), "dev-v", 5000);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::nullopt);

  auto entries = doc.read_entries().value();
  ASSERT_EQ(entries.size(), 1u);
  SessionMessageEntry expected;
  expected.id = "voice:2:ab:i1";
  expected.role = MessageRole::User;
  expected.parts = {MessagePart::text("t0", " Hello there \n")};
  expected.created_at = 4242;
  expected.device_id = "dev-v";
  expected.status = MessageStatus::Complete;
  EXPECT_EQ(entries[0], expected);

  auto assistant = utterance("ab", "i2", "Sure");
  assistant.role = MessageRole::Assistant;
  ASSERT_TRUE(commit_voice_transcript(doc, assistant, "dev-v", 1));
  EXPECT_EQ(doc.read_entries().value()[1].role, MessageRole::Assistant);
}

TEST(VoiceCommit, Limits) {
  auto doc = SessionDoc::init("c1").value();
  const std::string k256(256, 'k');
  struct Case {
    CanonicalVoiceTranscript t;
    bool ok;
  };
  const Case cases[] = {
      {utterance("s", "i", std::string(32768, 'x')), true},
      {utterance("s", "j", std::string(32769, 'x')), false},
      {utterance(k256, k256, "hi"), true},
      {utterance(k256 + "k", "i", "hi"), false},
      {utterance("s", k256 + "k", "hi"), false},
      {utterance("", "i", "hi"), false},
      {utterance("s", "", "hi"), false},
      {utterance("", "i", "   "), false},  // limits are checked before blankness
  };
  for (const auto& c : cases) {
    auto r = commit_voice_transcript(doc, c.t, "d", 1);
    EXPECT_EQ(r.has_value(), c.ok) << c.t.voice_session_key.size() << "/" << c.t.item_key.size();
    if (!r) {
      EXPECT_EQ(r.error().message(), "schema: invalid canonical voice transcript");
    }
  }
  auto blank = commit_voice_transcript(doc, utterance("s", "b", " \n \n"), "d", 1);
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, std::nullopt);
  EXPECT_EQ(doc.read_entries().value().size(), 2u);
}

TEST(VoiceCommit, Promotions) {
  auto doc = SessionDoc::init("c1").value();
  auto promoted = utterance("s", "i", "Run the tests");
  promoted.native_message_id = "m-native";

  auto early = commit_voice_transcript(doc, promoted, "d", 1);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "schema: voice promotion precedes native message");
  EXPECT_TRUE(doc.read_entries().value().empty());

  ASSERT_TRUE(doc.push_message(testing::make_entry("m-native", {MessagePart::text("t0", "Run the tests")})));
  auto later = commit_voice_transcript(doc, promoted, "d", 2);
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, std::nullopt);
  EXPECT_EQ(doc.read_entries().value().size(), 1u);

  // An utterance already written needs no native message.
  auto doc2 = SessionDoc::init("c2").value();
  ASSERT_TRUE(commit_voice_transcript(doc2, utterance("s", "i", "x"), "d", 1));
  auto dup = commit_voice_transcript(doc2, promoted, "d", 2);
  ASSERT_TRUE(dup);
  EXPECT_EQ(*dup, std::nullopt);
}

}  // namespace
}  // namespace quarn::doc
