#include "doc/transcript_delta.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/json/parse.h"
#include "base/json/writer.h"
#include "doc/frame_producer.h"
#include "test_support.h"

namespace quarn::doc {
namespace {

using testing::make_entry;
using testing::tool_part;

json::Value parse(std::string_view text) { return json::parse(text)->value(); }

using testing::ids;

std::vector<SessionMessageEntry> mirror_of(std::initializer_list<std::string> names) {
  std::vector<SessionMessageEntry> out;
  for (const auto& n : names) out.push_back(make_entry(n, {MessagePart::text("t0", "hel")}));
  return out;
}

TranscriptFrame delta(TranscriptDelta d) { return TranscriptFrame{std::move(d)}; }
TranscriptFrame counted(std::uint64_t count) {
  TranscriptDelta d;
  d.count = count;
  return delta(std::move(d));
}
TranscriptFrame appending(TextAppend a, std::uint64_t count) {
  TranscriptDelta d;
  d.append.push_back(std::move(a));
  d.count = count;
  return delta(std::move(d));
}
TranscriptFrame patching(PartPatch p, std::uint64_t count) {
  TranscriptDelta d;
  d.parts.push_back(std::move(p));
  d.count = count;
  return delta(std::move(d));
}

TEST(TranscriptFrameApply, ResetAndUpserts) {
  auto mirror = mirror_of({"a", "b"});
  ASSERT_TRUE(apply_transcript_frame(mirror, TranscriptFrame{TranscriptReset{}}));
  EXPECT_TRUE(mirror.empty());

  mirror = mirror_of({"a", "b", "c"});
  ASSERT_TRUE(apply_transcript_frame(mirror, counted(3)));
  EXPECT_EQ(ids(mirror), (std::vector<std::string>{"a", "b", "c"}));

  // Null anchor puts an entry first; an existing id moves and changes in one step.
  TranscriptDelta d;
  d.upsert.push_back({std::nullopt, make_entry("z")});
  auto changed = make_entry("a", {MessagePart::text("t0", "new")});
  d.upsert.push_back({"c", changed});
  d.count = 4;
  ASSERT_TRUE(apply_transcript_frame(mirror, delta(d)));
  EXPECT_EQ(ids(mirror), (std::vector<std::string>{"z", "b", "c", "a"}));
  EXPECT_EQ(mirror[3], changed);

  // A missing anchor fails after the old entry was taken out; removals go first.
  TranscriptDelta bad;
  bad.remove = {"z", "nothing"};
  bad.upsert.push_back({"gone", make_entry("b")});
  bad.count = 2;
  auto r = apply_transcript_frame(mirror, delta(bad));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "transcript delta desync: missing anchor gone");
  EXPECT_EQ(ids(mirror), (std::vector<std::string>{"c", "a"}));
}

TEST(TranscriptFrameApply, AppendsPatchesAndCounts) {
  auto mirror = mirror_of({"a"});
  mirror[0].parts.push_back(tool_part("tool1", proto::ToolCall{proto::ToolCall::Exec{"ls"}}));

  ASSERT_TRUE(apply_transcript_frame(mirror, appending({"a", "t0", "lo", 5}, 1)));
  EXPECT_EQ(mirror[0].parts[0], MessagePart::text("t0", "hello"));

  auto r = apply_transcript_frame(mirror, appending({"a", "t0", "!", 7}, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "transcript delta desync: append length mismatch on a#t0: have 6, expected 7");
  EXPECT_EQ(mirror[0].parts[0], MessagePart::text("t0", "hello!"));  // the text stays

  EXPECT_EQ(apply_transcript_frame(mirror, appending({"a", "tool1", "x", 1}, 1)).error().detail(),
            "missing append part tool1");
  EXPECT_EQ(apply_transcript_frame(mirror, appending({"q", "t0", "x", 1}, 1)).error().detail(),
            "missing append entry q");

  // Patches: replace by id at a position, add at the end, refuse anything else.
  TranscriptDelta add;
  add.parts.push_back({"a", 2, MessagePart::text("t2", "x"), 4});
  add.parts.push_back({"a", 3, MessagePart::text("t3", "y"), 4});
  add.parts.push_back({"a", 0, MessagePart::text("t0", "replaced"), 4});
  add.count = 1;
  ASSERT_TRUE(apply_transcript_frame(mirror, delta(add)));
  ASSERT_EQ(mirror[0].parts.size(), 4u);
  EXPECT_EQ(mirror[0].parts[0], MessagePart::text("t0", "replaced"));

  EXPECT_EQ(apply_transcript_frame(mirror, patching({"a", 5, MessagePart::text("t5", ""), 6}, 1))
                .error()
                .detail(),
            "patch out of place on a#5");
  EXPECT_EQ(apply_transcript_frame(mirror, patching({"a", 1, MessagePart::text("other", ""), 4}, 1))
                .error()
                .detail(),
            "patch out of place on a#1");
  EXPECT_EQ(apply_transcript_frame(mirror, patching({"a", 4, MessagePart::text("t4", ""), 4}, 1))
                .error()
                .detail(),
            "patch length mismatch on a: have 5, expected 4");
  EXPECT_EQ(apply_transcript_frame(mirror, patching({"b", 0, MessagePart::text("t0", ""), 1}, 1))
                .error()
                .detail(),
            "missing patch entry b");

  auto nine = mirror_of({"1", "2", "3", "4", "5", "6", "7", "8", "9"});
  EXPECT_EQ(apply_transcript_frame(nine, counted(10)).error().message(),
            "transcript delta desync: count mismatch: have 9, expected 10");
}

TEST(TranscriptFrameJson, WrittenAndRead) {
  auto entry = make_entry("e1", {MessagePart::text("t0", "hi")});
  TranscriptDelta d;
  d.upsert.push_back({std::nullopt, entry});
  d.append.push_back({"e1", "t0", "\xC3\xA9", 4});
  d.remove = {"old"};
  d.count = 1;
  EXPECT_EQ(json::write(frame_to_json(delta(d))),
            R"({"upsert":[{"after":null,"entry":{"id":"e1","role":"assistant","parts":[{"kind":"text","id":"t0",)"
            R"("text":"hi"}],"createdAt":1000,"deviceId":"dev-a"}}],"append":[{"entry":"e1","part":"t0",)"
            R"("text":"é","len":4}],"remove":["old"],"count":1})");
  d.parts.push_back({"e1", 0, MessagePart::text("t0", "x"), 1});
  EXPECT_EQ(json::write(part_patch_to_json(d.parts[0])),
            R"({"entry":"e1","at":0,"part":{"kind":"text","id":"t0","text":"x"},"len":1})");
  EXPECT_EQ(json::write(frame_to_json(TranscriptFrame{TranscriptReset{}})), R"({"reset":[]})");

  auto back = frame_from_json(frame_to_json(delta(d)));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, delta(d));

  // "reset" wins over everything else; a delta needs "count"; lists default to empty.
  auto both = frame_from_json(parse(R"({"reset":[],"count":3,"window":{}})"));
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->is_reset());
  auto only_count = frame_from_json(parse(R"({"count":2,"window":{"total":5,"start":3}})"));
  ASSERT_TRUE(only_count);
  EXPECT_EQ(*only_count, counted(2));
  EXPECT_FALSE(frame_from_json(parse(R"({"upsert":[]})")));

  TranscriptWindowInfo window{100, 70, PendingInput{"r1", {}}};
  EXPECT_EQ(json::write(window_info_to_json(window)),
            R"({"total":100,"start":70,"pendingInput":{"requestId":"r1","questions":[]}})");
  EXPECT_EQ(window_info_from_json(window_info_to_json(window)).value(), window);
  EXPECT_EQ(json::write(window_info_to_json({3, 0, std::nullopt})), R"({"total":3,"start":0})");
}

TEST(TranscriptFrameJson, EveryPartKindRoundTrips) {
  ToolPart tool;
  tool.call = proto::ToolCall{proto::ToolCall::Mcp{"s", "Agent", json::Object{{"model", "m"}}}};
  tool.is_error = true;
  tool.resolved = true;
  tool.output = "out";
  tool.output_ref = "c/p";
  tool.output_bytes = 99;
  tool.diff = proto::ToolDiff{"f", std::nullopt, "n"};
  tool.diff_ref = "c/p.diff";
  tool.diff_stats = std::vector<ToolDiffStat>{{"f", 1, 2}};
  tool.subagent_ref = "sub";
  tool.subagent_status = SubagentStatus::Done;
  tool.subagent_tail = "tail";
  tool.preview_paths = {"/a"};
  tool.exit_code = -1;
  tool.output_truncated = true;
  tool.output_lines = 40;
  tool.review = proto::ToolReview{proto::ToolReviewStatus::kTimedOut, {}, {}};
  std::vector<MessagePart> parts = {
      MessagePart::text("t0", "a"),
      {"img", ImagePart{"/i.png", "i.png", "image/png"}},
      {"v", VisualPart{"/v.html", "V"}},
      MessagePart::reasoning("r3", "why"),
      {"tool", tool},
      {"in-r", InputPart{"r", {{"q", "h", "?", {"a"}, true, "pre", true}}, true, {{{"q", {"a"}}}}}},
      MessagePart::error("e6", "bad"),
      {"fork", ForkPart{"c0", "Title"}},
      {"sw", SwitchPart{"a", "b", "codex", std::nullopt}},
  };
  auto entry = make_entry("e", parts);
  entry.status = MessageStatus::Streaming;
  entry.continuation_of = "prev";
  entry.duration_ms = 12;
  auto back = entry_from_json(entry_to_json(entry));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, entry);

  auto bad_kind = part_from_json(parse(R"({"kind":"Tool","id":"x"})"));
  ASSERT_FALSE(bad_kind);
  EXPECT_NE(bad_kind.error().message.find("unknown variant `Tool`"), std::string::npos) << bad_kind.error().message;
  auto no_id = part_from_json(parse(R"({"kind":"text","text":"x"})"));
  ASSERT_FALSE(no_id);
  EXPECT_NE(no_id.error().message.find("missing field `id`"), std::string::npos) << no_id.error().message;
}

TEST(EntrySum, CanonicalHashVectors) {
  EXPECT_EQ(base::canonical_hash(json::Value("abc")), 0x2438a282edbd6a4fULL);
  EXPECT_EQ(base::canonical_hash(json::Value(nullptr)), 0xaf63bd4c8601b7dfULL);
  EXPECT_EQ(base::canonical_hash(parse(R"({"b":[1,"x"],"a":null})")), 0xfed7372c7c81d759ULL);
  EXPECT_EQ(base::canonical_hash(parse(R"({"a":null,"b":[1,"x"]})")), 0xfed7372c7c81d759ULL);

  auto entry = make_entry("e1", {MessagePart::text("t0", "hi")});
  EXPECT_EQ(entry_sum_of(entry), base::canonical_hash(entry_to_json(entry)));
  // Key order does not matter.
  json::Object shuffled;
  const json::Value written_value = entry_to_json(entry);
  const auto& written = written_value.get_object();
  for (auto it = written.end(); it != written.begin();) {
    --it;
    shuffled[it->key()] = it->value();
  }
  EXPECT_EQ(base::canonical_hash(shuffled), entry_sum_of(entry));
  auto other = entry;
  other.parts[0] = MessagePart::text("t0", "hj");
  EXPECT_NE(entry_sum_of(other), entry_sum_of(entry));
}

}  // namespace
}  // namespace quarn::doc

namespace quarn::doc {
namespace {

TEST(DocMessagesFrame, TextLengthIndexAndFrameJson) {
  auto a = std::make_shared<const SessionMessageEntry>(make_entry(
      "a", {MessagePart::text("t", "héllo"), MessagePart::reasoning("r", "why"), MessagePart::error("e", "oops")}));
  // A later entry with the same id replaces the earlier map; a later part
  // with the same id replaces the earlier length.
  auto b1 = std::make_shared<const SessionMessageEntry>(make_entry("b", {MessagePart::text("x", "1")}));
  auto b2 = std::make_shared<const SessionMessageEntry>(
      make_entry("b", {MessagePart::text("y", "22"), MessagePart::text("y", "333")}));
  std::vector<SharedEntry> entries{a, b1, b2};
  const auto index = index_entry_text_lengths(entries);
  EXPECT_EQ(json::to_string(baseline_to_json(index)),
            R"({"entries":{"a":{"e":0,"r":3,"t":6},"b":{"y":3}}})");

  DocMessagesDelta reset{reset_frame(std::vector<SharedEntry>{a}), std::nullopt, index};
  auto j = doc_messages_delta_to_json(reset);
  ASSERT_TRUE(j.is_object());
  std::vector<std::string> keys;
  for (const auto& kv : j.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"reset", "contextUsage", "replayBaseline"}));
  EXPECT_TRUE(j.as_object().at("contextUsage").is_null());

  DocMessagesDelta plain{counted(2), ContextUsage{5, std::nullopt}, std::nullopt};
  EXPECT_EQ(json::to_string(doc_messages_delta_to_json(plain)),
            R"({"upsert":[],"append":[],"remove":[],"count":2,"contextUsage":{"tokens":5,"window":null}})");
}

TEST(DocMessagesFrame, KnownListDeltaUpsertsChangedEntriesAndResetsWhenMostChanged) {
  std::vector<SharedEntry> now;
  for (const char* id : {"a", "b", "c", "d", "e", "f"})
    now.push_back(std::make_shared<const SessionMessageEntry>(make_entry(id, {MessagePart::text("t", id)})));
  KnownEntries known;
  for (const auto& e : now) known.emplace_back(e->id, entry_sum_of(*e));
  const auto index = index_entry_text_lengths(now);

  // The client holds everything plus one entry that is gone, and one changed.
  auto changed = known;
  changed[2].second ^= 1;
  changed.emplace_back("gone", 1);
  auto frame = doc_messages_delta(changed, now, index);
  ASSERT_TRUE(frame.delta());
  ASSERT_EQ(frame.delta()->upsert.size(), 1u);
  EXPECT_EQ(frame.delta()->upsert[0].entry.id, "c");
  EXPECT_EQ(frame.delta()->upsert[0].after, "b");
  EXPECT_EQ(frame.delta()->remove, (std::vector<std::string>{"gone"}));
  EXPECT_EQ(frame.delta()->count, 6u);
  EXPECT_TRUE(frame.delta()->append.empty());
  EXPECT_TRUE(frame.delta()->parts.empty());

  // Half of six entries unknown: a reset of all of them.
  KnownEntries half(known.begin(), known.begin() + 3);
  EXPECT_TRUE(doc_messages_delta(half, now, index).is_reset());
}

}  // namespace
}  // namespace quarn::doc
