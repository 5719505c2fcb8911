#include "doc/tail_snapshot.h"

#include <gtest/gtest.h>

#include "base/json/parse.h"
#include "doc/session_doc.h"
#include "test_support.h"

namespace quarn::doc {
namespace {

json::Value parsed(const std::optional<std::string>& bytes) { return json::parse(*bytes)->value(); }

std::shared_ptr<const SessionDoc> doc_with(std::size_t messages, std::string chat = "c1") {
  auto doc = std::make_shared<SessionDoc>(chat.empty() ? SessionDoc::from_doc(crdt::Document::create())
                                                      : SessionDoc::init(chat).value());
  for (std::size_t i = 1; i <= messages; ++i) {
    EXPECT_TRUE(doc->push_message(testing::make_entry("m" + std::to_string(i), {MessagePart::text("t0", "x")})));
  }
  return doc;
}

TEST(TailSnapshot, KeepsTheLast64) {
  auto doc = doc_with(100);
  auto bytes = encode_transcript_tail(doc, [] { return std::int64_t{1700000000123}; });
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->starts_with(R"({"chatId":"c1","schemaVersion":1,"messages":[{"id":"m37",)")) << *bytes;
  EXPECT_TRUE(bytes->ends_with(R"(],"totalMessages":100,"updatedAt":1700000000123})")) << *bytes;
  const json::Value whole = parsed(bytes);
  const auto& messages = whole.at("messages").as_array();
  ASSERT_EQ(messages.size(), 64u);
  EXPECT_EQ(messages.back().at("id"), "m100");
  EXPECT_EQ(bytes->find(' '), std::string::npos);  // compact

  auto few = parsed(encode_transcript_tail(doc_with(3), [] { return std::int64_t{5}; }));
  EXPECT_EQ(few.at("messages").as_array().size(), 3u);
  EXPECT_EQ(few.at("totalMessages"), 3);
}

TEST(TailSnapshot, EmptyNoChatIdJoinsAndTime) {
  auto empty = parsed(encode_transcript_tail(doc_with(0, ""), [] { return std::int64_t{7}; }));
  EXPECT_EQ(empty.at("chatId"), "");
  EXPECT_TRUE(empty.at("messages").as_array().empty());
  EXPECT_EQ(empty.at("totalMessages"), 0);

  // A continuation segment is folded into its message and not counted.
  auto doc = std::make_shared<SessionDoc>(SessionDoc::init("c1").value());
  ASSERT_TRUE(doc->push_message(testing::make_entry("a", {MessagePart::text("t0", "one")})));
  auto seg = testing::make_entry("a2", {MessagePart::text("t1", "two")});
  seg.continuation_of = "a";
  ASSERT_TRUE(doc->push_message(seg));
  auto joined = parsed(encode_transcript_tail(doc, [] { return std::int64_t{1}; }));
  EXPECT_EQ(joined.at("totalMessages"), 1);
  EXPECT_EQ(joined.at("messages").as_array()[0].at("parts").as_array().size(), 2u);

  // Two runs differ only in the time.
  auto a = encode_transcript_tail(doc, [] { return std::int64_t{1}; });
  auto b = encode_transcript_tail(doc, [] { return std::int64_t{2}; });
  auto va = parsed(a), vb = parsed(b);
  EXPECT_NE(va, vb);
  va.as_object()["updatedAt"] = 2;
  EXPECT_EQ(va, vb);

  // The wall clock is whole milliseconds since the epoch.
  auto now = parsed(encode_transcript_tail(doc));
  EXPECT_GT(now.at("updatedAt").to_number<std::int64_t>(), std::int64_t{1'600'000'000'000});
  EXPECT_FALSE(encode_transcript_tail(nullptr));
}

TEST(TailSnapshot, ReleasesTheDocument) {
  auto doc = doc_with(2);
  std::weak_ptr<const SessionDoc> weak = doc;
  ASSERT_TRUE(encode_transcript_tail(std::move(doc), [] { return std::int64_t{1}; }));
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace quarn::doc
