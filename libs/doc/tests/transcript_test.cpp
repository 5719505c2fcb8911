#include <gtest/gtest.h>

#include "base/json/writer.h"
#include "crdt/value_json.h"
#include "doc/internal/session_state.h"
#include "doc/session_doc.h"
#include "test_support.h"

namespace quarn::doc {
namespace {

using testing::make_entry;
using testing::tool_part;

using testing::ids;

proto::ToolCall mcp(std::string tool) { return proto::ToolCall{proto::ToolCall::Mcp{"srv", std::move(tool), std::nullopt}}; }
proto::ToolCall unknown(std::string name) { return proto::ToolCall{proto::ToolCall::Unknown{std::move(name), std::nullopt}}; }

TEST(TranscriptWrite, StoredFormAndReadBack) {
  auto doc = SessionDoc::init("c").value();
  auto entry = make_entry("m1", {MessagePart::text("p1", ""), MessagePart::reasoning("p2", "why")});
  entry.duration_ms = 5;
  ASSERT_TRUE(doc.push_message(entry));
  ASSERT_TRUE(doc.push_message(make_entry("m2")));
  auto stored = crdt::value_to_json(doc.root_list(kMessagesRoot).get_deep_value());
  EXPECT_EQ(json::write(stored),
            R"([{"createdAt":1000,"deviceId":"dev-a","durationMs":5,"id":"m1","parts":[{"id":"p1","kind":"text","text":""},)"
            R"({"id":"p2","kind":"reasoning","reasoning":"why"}],"role":"assistant"},)"
            R"({"createdAt":1000,"deviceId":"dev-a","id":"m2","parts":[],"role":"assistant"}])");
  // The empty text is a text container.
  auto part = internal::map_at(*doc.doc(), internal::list_under(*doc.doc(), *internal::map_at(*doc.doc(), doc.root_list(kMessagesRoot), 0), "parts").value(), 0).value();
  EXPECT_EQ(part.get("text")->as_container()->type(), crdt::ContainerType::Text);
  auto read = doc.read_entries().value();
  EXPECT_EQ(read[0], entry);
  EXPECT_FALSE(read[1].status);
  EXPECT_TRUE(read[1].parts.empty());
}

TEST(TranscriptWrite, InsertBeforeLast) {
  struct Case {
    std::size_t count;
    std::vector<std::string> expected;
  };
  for (const auto& c : std::vector<Case>{{0, {"a", "b", "c", "X"}}, {1, {"a", "b", "X", "c"}}, {3, {"X", "a", "b", "c"}},
                                         {9, {"X", "a", "b", "c"}}}) {
    auto doc = SessionDoc::init("c").value();
    for (auto id : {"a", "b", "c"}) ASSERT_TRUE(doc.push_message(make_entry(id)));
    ASSERT_TRUE(doc.insert_message_before_last(c.count, make_entry("X")));
    EXPECT_EQ(ids(doc.read_entries().value()), c.expected) << c.count;
  }
}

TEST(TranscriptWrite, StatusAndErrorParts) {
  auto doc = SessionDoc::init("c").value();
  ASSERT_TRUE(doc.push_message(make_entry("m")));
  ASSERT_TRUE(doc.push_message(make_entry("m")));
  EXPECT_TRUE(doc.set_message_status("m", MessageStatus::Aborted).value());
  auto frontiers = doc.doc()->frontiers();
  EXPECT_FALSE(doc.set_message_status("nope", MessageStatus::Complete).value());
  EXPECT_EQ(doc.doc()->frontiers(), frontiers);
  auto read = doc.read_entries().value();
  EXPECT_EQ(read[0].status, MessageStatus::Aborted);
  EXPECT_FALSE(read[1].status);

  EXPECT_TRUE(doc.append_error_part("m", "err", "boom").value());
  EXPECT_TRUE(doc.append_error_part("m", "err", "boom").value());
  EXPECT_FALSE(doc.append_error_part("zz", "err", "boom").value());
  read = doc.read_entries().value();
  ASSERT_EQ(read[0].parts.size(), 1u);
  EXPECT_EQ(read[0].parts[0], MessagePart::error("err", "boom"));
}

TEST(TranscriptWrite, ToolPartsAndSubagentSpawns) {
  auto doc = SessionDoc::init("c").value();
  ASSERT_TRUE(doc.push_message(make_entry("old", {tool_part("t", mcp("Agent"))})));
  ASSERT_TRUE(doc.push_message(make_entry("new", {MessagePart::text("x", "x"), tool_part("t", unknown("Read"))})));
  auto found = doc.find_tool_part("t");
  ASSERT_TRUE(found);
  EXPECT_FALSE(is_subagent_spawn(*found));  // the newer entry's part
  EXPECT_FALSE(doc.has_subagent_spawn("t"));
  EXPECT_FALSE(doc.find_tool_part("x"));  // a text part

  struct Case {
    proto::ToolCall call;
    bool spawn;
  };
  const std::vector<Case> cases = {{mcp("Agent"), true},    {unknown("Agent: "), true}, {mcp("Agent: explore"), true},
                                   {mcp("AgentX"), false},  {unknown("agent"), false},  {unknown("Agent:"), false},
                                   {proto::ToolCall{proto::ToolCall::ReadFile{"f"}}, false}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "s" + std::to_string(n++);
    ASSERT_TRUE(doc.push_message(make_entry("e" + id, {tool_part(id, c.call)})));
    EXPECT_EQ(doc.has_subagent_spawn(id), c.spawn) << id;
  }
}

TEST(TranscriptReads, OpeningTailBudgets) {
  // One entry of 300 parts: that entry alone with its newest 128 parts.
  {
    auto doc = SessionDoc::init("c").value();
    ASSERT_TRUE(doc.push_message(make_entry("old", {MessagePart::text("o", "o")})));
    std::vector<MessagePart> parts;
    for (int i = 0; i < 300; ++i) parts.push_back(MessagePart::text("p" + std::to_string(i), "x"));
    ASSERT_TRUE(doc.push_message(make_entry("big", parts)));
    auto tail = doc.read_opening_tail(128).value();
    ASSERT_EQ(tail.size(), 1u);
    ASSERT_EQ(tail[0].parts.size(), 128u);
    EXPECT_EQ(tail[0].parts.front().id, "p172");
    EXPECT_EQ(tail[0].parts.back().id, "p299");
    EXPECT_TRUE(doc.read_opening_tail(0).value().empty());
  }
  // 100 entries of one part (and plain junk, passed over): the newest 100 fit.
  {
    auto doc = SessionDoc::init("c").value();
    for (int i = 0; i < 100; ++i)
      ASSERT_TRUE(doc.push_message(make_entry("m" + std::to_string(i), {MessagePart::text("p", "x")})));
    ASSERT_TRUE(doc.root_list(kMessagesRoot).push(crdt::Value("junk")));
    doc.commit();
    auto tail = doc.read_opening_tail(128).value();
    ASSERT_EQ(tail.size(), 100u);
    EXPECT_EQ(tail.front().id, "m0");
    auto small = doc.read_opening_tail(30).value();
    ASSERT_EQ(small.size(), 30u);
    EXPECT_EQ(small.front().id, "m70");
  }
  // Entries without parts cost one each.
  {
    auto doc = SessionDoc::init("c").value();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(doc.push_message(make_entry("m" + std::to_string(i))));
    EXPECT_EQ(doc.read_opening_tail(3).value().size(), 3u);
  }
}

TEST(TranscriptReads, OpeningTailStartingInsideATurn) {
  auto doc = SessionDoc::init("c").value();
  ASSERT_TRUE(doc.push_message(make_entry("head", {MessagePart::text("h", "h")})));
  for (auto id : {"s1", "s2"}) {
    auto seg = make_entry(id, {MessagePart::text(std::string("p") + id, "x")});
    seg.continuation_of = "head";
    ASSERT_TRUE(doc.push_message(seg));
  }
  auto tail = doc.read_opening_tail(2).value();
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(tail[0].id, "head");
  EXPECT_FALSE(tail[0].continuation_of);
  ASSERT_EQ(tail[0].parts.size(), 2u);
  EXPECT_EQ(tail[0].parts[1].id, "ps2");
}

TEST(TranscriptReads, MaterializeTail) {
  auto doc = SessionDoc::init("c").value();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(doc.push_message(make_entry("m" + std::to_string(i))));
  auto tail = doc.materialize_tail(77, 0).value();
  EXPECT_EQ(tail.total_messages, 100u);
  ASSERT_EQ(tail.messages.size(), 64u);
  EXPECT_EQ(tail.messages.front().id, "m36");
  EXPECT_EQ(tail.updated_at, 77);
  auto small = doc.materialize_tail(1, 10).value();
  EXPECT_EQ(small.messages.size(), 10u);

  auto anonymous = SessionDoc::from_doc(crdt::Document::create());
  ASSERT_TRUE(anonymous.push_message(make_entry("only")));
  auto t = anonymous.materialize_tail(5, 0).value();
  EXPECT_EQ(json::write(tail_to_json(t)),
            R"({"chatId":"","schemaVersion":1,"messages":[{"id":"only","role":"assistant","parts":[],"createdAt":1000,)"
            R"("deviceId":"dev-a"}],"totalMessages":1,"updatedAt":5})");
}

TEST(TranscriptReads, BadElementsAreSkippedAndTheRestRead) {
  testing::CapturedLog log;
  auto doc = SessionDoc::init("c").value();
  ASSERT_TRUE(doc.push_message(make_entry("a")));
  ASSERT_TRUE(doc.root_list(kMessagesRoot).push(crdt::Value(std::int64_t{5})));
  ASSERT_TRUE(doc.root_list(kMessagesRoot).insert_list(doc.root_list(kMessagesRoot).len()));
  doc.commit();
  ASSERT_TRUE(doc.push_message(make_entry("b")));
  EXPECT_EQ(ids(doc.read_entries().value()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(log.with("skipping unsalvageable transcript entry").size(), 1u);
}

TEST(TranscriptReads, NonStringIdIsRecoveredStablyAcrossReads) {
  testing::CapturedLog log;
  auto doc = SessionDoc::init("c").value();
  auto list = doc.root_list(kMessagesRoot);
  auto map = list.insert_map(0).value();
  ASSERT_TRUE(map.insert("id", crdt::Value(std::int64_t{42})));
  ASSERT_TRUE(map.insert("role", crdt::Value("user")));
  ASSERT_TRUE(map.insert_list("parts"));
  doc.commit();
  auto first = doc.read_entries().value();
  doc.forget_cached_entries();
  auto second = doc.read_entries().value();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].id.starts_with("recovered-"));
  EXPECT_EQ(first[0].id, second[0].id);
  EXPECT_EQ(log.with("transcript entry failed strict parse; salvaged").size(), 2u);
}

}  // namespace
}  // namespace quarn::doc
