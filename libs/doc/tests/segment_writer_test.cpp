#include <gtest/gtest.h>

#include <random>

#include "crdt/value_json.h"
#include "doc/internal/session_state.h"
#include "doc/internal/text_diff.h"
#include "doc/segment_writer.h"
#include "doc/session_doc.h"
#include "test_support.h"

namespace quarn::doc {
namespace {

using testing::tool_part;

// Records every batch the document emits.
struct Recorder {
  explicit Recorder(const SessionDoc& doc)
      : sub(doc.doc()->subscribe([this](const crdt::EventBatch& b) { batches.push_back(b); })) {}
  std::vector<crdt::EventBatch> batches;
  crdt::Subscription sub;
};

json::Value part_json(const SessionDoc& doc, std::size_t entry, std::size_t part) {
  auto& d = *doc.doc();
  auto e = internal::map_at(d, doc.root_list(kMessagesRoot), entry).value();
  auto p = internal::map_at(d, internal::list_under(d, e, "parts").value(), part).value();
  return crdt::value_to_json(p.get_deep_value());
}

TEST(SegmentWriter, BeginWritesAStreamingEntry) {
  auto doc = SessionDoc::init("c").value();
  ASSERT_TRUE(doc.push_message(testing::make_entry("u", {}, MessageRole::User)));
  auto w = SegmentWriter::begin(doc, "a1", "dev", 500).value();
  EXPECT_EQ(w.entry_index(), 1u);
  auto entries = doc.read_entries().value();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].id, "a1");
  EXPECT_EQ(entries[1].role, MessageRole::Assistant);
  EXPECT_EQ(entries[1].status, MessageStatus::Streaming);
  EXPECT_EQ(entries[1].created_at, 500);
  EXPECT_FALSE(entries[1].duration_ms);
}

TEST(SegmentWriter, GrowingTextIsOneInsertOfTheTail) {
  auto doc = SessionDoc::init("c").value();
  auto w = SegmentWriter::begin(doc, "a1", "dev", 500).value();
  std::vector<MessagePart> parts = {MessagePart::text("t", "Hel")};
  ASSERT_TRUE(w.sync(parts));
  Recorder rec(doc);
  parts[0] = MessagePart::text("t", "Hello");
  ASSERT_TRUE(w.sync(parts));
  ASSERT_EQ(rec.batches.size(), 1u);
  std::vector<crdt::TextEdit> edits;
  for (const auto& d : rec.batches[0].diffs) {
    EXPECT_TRUE(d.map_edits.empty());
    edits.insert(edits.end(), d.text_edits.begin(), d.text_edits.end());
  }
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].index, 3u);
  EXPECT_EQ(edits[0].deleted, 0u);
  EXPECT_EQ(edits[0].inserted, "lo");
  // Syncing the same state again commits nothing; so does an empty list.
  ASSERT_TRUE(w.sync(parts));
  ASSERT_TRUE(w.sync({}));
  EXPECT_EQ(rec.batches.size(), 1u);
  EXPECT_FALSE(doc.doc()->has_uncommitted_ops());
}

TEST(SegmentWriter, MultiByteTailsAppendAtScalarEnd) {
  auto doc = SessionDoc::init("c").value();
  auto w = SegmentWriter::begin(doc, "a1", "dev", 500).value();
  ASSERT_TRUE(w.sync(std::vector{MessagePart::reasoning("r", "é")}));
  ASSERT_TRUE(w.sync(std::vector{MessagePart::reasoning("r", "é😀")}));
  ASSERT_TRUE(w.sync(std::vector{MessagePart::reasoning("r", "é😀x")}));
  EXPECT_EQ(doc.read_entries().value()[0].parts[0], MessagePart::reasoning("r", "é😀x"));
}

TEST(SegmentWriter, RewrittenTextChangesByDifference) {
  auto doc = SessionDoc::init("c").value();
  auto w = SegmentWriter::begin(doc, "a1", "dev", 500).value();
  ASSERT_TRUE(w.sync(std::vector{MessagePart::text("t", "Hello")}));
  Recorder rec(doc);
  ASSERT_TRUE(w.sync(std::vector{MessagePart::text("t", "Help")}));
  EXPECT_EQ(doc.read_entries().value()[0].parts[0], MessagePart::text("t", "Help"));
  std::size_t deleted = 0;
  std::string inserted;
  for (const auto& d : rec.batches.at(0).diffs)
    for (const auto& e : d.text_edits) {
      deleted += e.deleted;
      inserted += e.inserted;
    }
  EXPECT_EQ(deleted, 2u);
  EXPECT_EQ(inserted, "p");
}

TEST(SegmentWriter, ToolPartsRewriteTheirKeysAndDropClearedOnes) {
  auto doc = SessionDoc::init("c").value();
  auto w = SegmentWriter::begin(doc, "a1", "dev", 500).value();
  auto tool = tool_part("t", proto::ToolCall{proto::ToolCall::Exec{"ls"}});
  ASSERT_TRUE(w.sync(std::vector{tool}));
  auto& t = std::get<ToolPart>(tool.body);
  t.resolved = true;
  t.output = "a\nb";
  t.exit_code = 0;
  t.diff_stats = std::vector<ToolDiffStat>{{"f", 1, 0}};
  ASSERT_TRUE(w.sync(std::vector{tool}));
  auto stored = part_json(doc, 0, 0);
  EXPECT_EQ(stored.at("output"), "a\nb");
  EXPECT_EQ(stored.at("exitCode"), 0);
  EXPECT_EQ(stored.at("isError"), false);
  // Output and statistics cleared by the caller leave the document too.
  t.output.reset();
  t.diff_stats.reset();
  ASSERT_TRUE(w.sync(std::vector{tool}));
  stored = part_json(doc, 0, 0);
  EXPECT_FALSE(stored.as_object().contains("output"));
  EXPECT_FALSE(stored.as_object().contains("diffStats"));
  EXPECT_EQ(doc.read_entries().value()[0].parts[0], tool);
}

TEST(SegmentWriter, ARewriteKeepsTheSubagentChip) {
  auto doc = SessionDoc::init("c").value();
  auto w = SegmentWriter::begin(doc, "a1", "dev", 500).value();
  auto spawn = tool_part("t", proto::ToolCall{proto::ToolCall::Mcp{"s", "Agent", std::nullopt}});
  ASSERT_TRUE(w.sync(std::vector{spawn}));
  ASSERT_TRUE(doc.update_subagent_chip("t", "chat-9", "running", "working on it").value());
  // The Agent tool's result arrives: the fold's part knows nothing of the chip.
  auto& t = std::get<ToolPart>(spawn.body);
  t.resolved = true;
  t.output = "done";
  ASSERT_TRUE(w.sync(std::vector{spawn}));
  auto stored = part_json(doc, 0, 0);
  EXPECT_EQ(stored.at("output"), "done");
  EXPECT_EQ(stored.at("subagentRef"), "chat-9");
  EXPECT_EQ(stored.at("subagentStatus"), "running");
  EXPECT_EQ(stored.at("subagentTail"), "working on it");
  ASSERT_TRUE(doc.update_subagent_chip("t", std::nullopt, "done", std::nullopt).value());
  // Output the fold clears still leaves; the chip stays.
  t.output.reset();
  ASSERT_TRUE(w.sync(std::vector{spawn}));
  const auto entries = doc.read_entries().value();
  const auto* tool = entries[0].parts[0].as<ToolPart>();
  ASSERT_TRUE(tool);
  EXPECT_FALSE(tool->output);
  EXPECT_EQ(tool->subagent_ref, "chat-9");
  EXPECT_EQ(tool->subagent_status, SubagentStatus::Done);
  EXPECT_EQ(tool->subagent_tail, "working on it");
}

TEST(SegmentWriter, FewerMoreAndChangedKindParts) {
  auto doc = SessionDoc::init("c").value();
  auto w = SegmentWriter::begin(doc, "a1", "dev", 500).value();
  ASSERT_TRUE(w.sync(std::vector{MessagePart::text("a", "A"), MessagePart::text("b", "B")}));
  ASSERT_TRUE(w.sync(std::vector{MessagePart::text("a", "A")}));
  EXPECT_EQ(doc.read_entries().value()[0].parts.size(), 2u);
  EXPECT_EQ(w.written_parts().size(), 2u);
  // A part of another kind at a written position replaces the part map.
  ASSERT_TRUE(w.sync(std::vector{MessagePart::text("a", "A"), MessagePart::error("b", "oops"),
                                 MessagePart::reasoning("c", "C")}));
  auto parts = doc.read_entries().value()[0].parts;
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1], MessagePart::error("b", "oops"));
  EXPECT_EQ(parts[2], MessagePart::reasoning("c", "C"));
}

TEST(SegmentWriter, FinishWritesStatusAndDuration) {
  auto doc = SessionDoc::init("c").value();
  auto w = SegmentWriter::begin(doc, "a1", "dev", 1000).value();
  ASSERT_TRUE(std::move(w).finish_at(std::vector{MessagePart::text("t", "done")}, MessageStatus::Complete, 1500));
  auto e = doc.read_entries().value()[0];
  EXPECT_EQ(e.status, MessageStatus::Complete);
  EXPECT_EQ(e.duration_ms, 500);

  // Clock before the start gives 0.
  auto w2 = SegmentWriter::begin(doc, "a2", "dev", 1000).value();
  ASSERT_TRUE(std::move(w2).finish_at({}, MessageStatus::Aborted, 10));
  EXPECT_EQ(doc.read_entries().value()[1].duration_ms, 0);

  // A resumed entry without a readable createdAt writes no duration.
  auto list = doc.root_list(kMessagesRoot);
  auto m = list.insert_map(list.len()).value();
  ASSERT_TRUE(m.insert_list("parts"));
  doc.commit();
  auto w3 = SegmentWriter::resume(doc, 2, {});
  EXPECT_EQ(w3.started_at_ms(), 0);
  ASSERT_TRUE(std::move(w3).finish({}, MessageStatus::Complete));
  auto raw = crdt::value_to_json(internal::map_at(*doc.doc(), list, 2)->get_deep_value());
  EXPECT_EQ(raw.at("status"), "complete");
  EXPECT_FALSE(raw.as_object().contains("durationMs"));
}

TEST(SegmentWriter, ResumeContinuesAndMissingEntriesFail) {
  auto doc = SessionDoc::init("c").value();
  auto w = SegmentWriter::begin(doc, "a1", "dev", 700).value();
  std::vector<MessagePart> parts = {MessagePart::text("t", "one")};
  ASSERT_TRUE(w.sync(parts));
  auto resumed = SegmentWriter::resume(doc, w.entry_index(), parts);
  EXPECT_EQ(resumed.started_at_ms(), 700);
  parts[0] = MessagePart::text("t", "one two");
  ASSERT_TRUE(resumed.sync(parts));
  EXPECT_EQ(doc.read_entries().value()[0].parts[0], parts[0]);

  auto nowhere = SegmentWriter::resume(doc, 9, {});
  EXPECT_EQ(nowhere.sync({}).error().message(), "schema: streaming entry map missing");
  auto list = doc.root_list(kMessagesRoot);
  ASSERT_TRUE(list.insert_map(list.len()));
  doc.commit();
  auto no_parts = SegmentWriter::resume(doc, 1, {});
  EXPECT_EQ(no_parts.sync(parts).error().message(), "schema: streaming entry parts list missing");
}

TEST(TextDiff, EditsRebuildTheTarget) {
  std::mt19937 rng(7);
  const std::u32string alphabet = U"abcé😀";
  auto random_text = [&](std::size_t n) {
    std::u32string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
    return internal::encode_utf8(s);
  };
  for (int round = 0; round < 300; ++round) {
    const std::string from = random_text(rng() % 20);
    const std::string to = random_text(rng() % 20);
    std::u32string cur = internal::decode_utf8(from);
    std::size_t cost = 0;
    for (const auto& e : internal::diff_text(from, to)) {
      if (e.kind == internal::TextEdit::Kind::Delete) {
        ASSERT_LE(e.pos + e.len, cur.size());
        cur.erase(e.pos, e.len);
        cost += e.len;
      } else {
        ASSERT_LE(e.pos, cur.size());
        auto ins = internal::decode_utf8(e.text);
        cur.insert(e.pos, ins);
        cost += ins.size();
      }
    }
    ASSERT_EQ(internal::encode_utf8(cur), to) << from << " -> " << to;
    // Shortest: deletes plus inserts equal n + m - 2 * LCS.
    const auto a = internal::decode_utf8(from), b = internal::decode_utf8(to);
    std::vector<std::vector<std::size_t>> l(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 1; i <= a.size(); ++i)
      for (std::size_t j = 1; j <= b.size(); ++j)
        l[i][j] = a[i - 1] == b[j - 1] ? l[i - 1][j - 1] + 1 : std::max(l[i - 1][j], l[i][j - 1]);
    EXPECT_EQ(cost, a.size() + b.size() - 2 * l[a.size()][b.size()]) << from << " -> " << to;
  }
}

}  // namespace
}  // namespace quarn::doc
