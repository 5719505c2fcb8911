#include "doc/frame_producer.h"

#include <gtest/gtest.h>

#include "base/json/writer.h"
#include "doc/fold.h"
#include "doc/segment_writer.h"
#include "doc/session_doc.h"
#include "test_support.h"

namespace quarn::doc {
namespace {

using testing::make_entry;

SharedEntry shared(SessionMessageEntry e) { return std::make_shared<const SessionMessageEntry>(std::move(e)); }

std::vector<SharedEntry> transcript_of(std::size_t n) {
  std::vector<SharedEntry> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(shared(make_entry("m" + std::to_string(i), {MessagePart::text("t0", "text " + std::to_string(i))})));
  }
  return out;
}

std::vector<std::string> ids(std::span<const SharedEntry> entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e->id);
  return out;
}

std::vector<SessionMessageEntry> copies(std::span<const SharedEntry> entries) {
  std::vector<SessionMessageEntry> out;
  for (const auto& e : entries) out.push_back(*e);
  return out;
}

// Sends `frame` over the wire (JSON and back) and applies it to `mirror`.
void deliver(std::vector<SessionMessageEntry>& mirror, const TranscriptFrame& frame) {
  auto decoded = frame_from_json(frame_to_json(frame));
  ASSERT_TRUE(decoded) << decoded.error().message;
  auto r = apply_transcript_frame(mirror, std::move(*decoded));
  ASSERT_TRUE(r) << r.error().message();
}

TEST(WindowSelection, OffsetsLimitsAndAfter) {
  auto t = transcript_of(100);
  auto sel = select_transcript_window({.after = std::nullopt, .limit = 20, .offset = 10}, t);
  EXPECT_EQ(sel.start, 70u);
  EXPECT_EQ(sel.total, 100u);
  ASSERT_EQ(sel.entries.size(), 20u);
  EXPECT_EQ(sel.entries.front()->id, "m70");
  EXPECT_EQ(sel.entries.back()->id, "m89");

  auto after = select_transcript_window({.after = "m94", .limit = 3, .offset = 0}, t);
  EXPECT_EQ(ids(after.entries), (std::vector<std::string>{"m97", "m98", "m99"}));
  EXPECT_EQ(after.start, 97u);

  auto none = select_transcript_window({.after = "nope", .limit = 3, .offset = 0}, t);
  EXPECT_TRUE(none.entries.empty());
  EXPECT_EQ(none.start, 100u);

  // The offset never reaches below the floor.
  auto floored = select_transcript_window({.after = "m98", .limit = 50, .offset = 10}, t);
  EXPECT_TRUE(floored.entries.empty());
  EXPECT_EQ(floored.start, 99u);
  EXPECT_EQ(select_transcript_window({}, {}).total, 0u);
}

TEST(WindowSelection, PendingInputAnywhere) {
  auto t = transcript_of(10);
  proto::UserInputQuestion q{"q", "h", "?", {}, false, std::nullopt, false};
  auto asked = make_entry("m2", {MessagePart{"in-old", InputPart{"old", {q}, true, std::nullopt}},
                                 MessagePart{"in-r", InputPart{"r", {q}, false, std::nullopt}}});
  t[2] = shared(asked);
  auto sel = select_transcript_window({.after = std::nullopt, .limit = 3, .offset = 0}, t);
  EXPECT_EQ(sel.start, 7u);
  ASSERT_TRUE(sel.pending_input);
  EXPECT_EQ(sel.pending_input->request_id, "r");
  EXPECT_EQ(sel.info(), (TranscriptWindowInfo{10, 7, PendingInput{"r", {q}}}));

  t[2] = shared(make_entry("m2", {MessagePart{"in-old", InputPart{"old", {q}, true, std::nullopt}}}));
  EXPECT_FALSE(select_transcript_window({}, t).pending_input);
}

TEST(FrameProducer, MirrorsWindowThenStreamsAppends) {
  auto t = transcript_of(100);
  TranscriptWindowRequest request{.after = std::nullopt, .limit = 20, .offset = 10};
  auto sel = select_transcript_window(request, t);
  std::vector<SessionMessageEntry> mirror;
  deliver(mirror, reset_frame(sel.entries));
  std::vector<SharedEntry> baseline(sel.entries.begin(), sel.entries.end());

  // Later appends to the transcript: with offset 10 the window slides by one
  // entry per append; each frame removes the oldest entry, re-anchors the new
  // first entry and adds the entry that came into view.
  for (int step = 0; step < 5; ++step) {
    t.push_back(shared(make_entry("n" + std::to_string(step), {MessagePart::text("t0", "new")})));
    sel = select_transcript_window(request, t);
    TranscriptFrame frame = compile_transcript_frame(baseline, sel.entries, true);
    ASSERT_FALSE(frame.is_reset());
    EXPECT_EQ(frame.delta()->remove.size(), 1u);
    ASSERT_EQ(frame.delta()->upsert.size(), 2u);
    EXPECT_EQ(frame.delta()->upsert[0].after, std::nullopt);
    EXPECT_EQ(frame.delta()->upsert[1].after, sel.entries[18]->id);
    EXPECT_EQ(frame.delta()->count, 20u);
    deliver(mirror, frame);
    baseline.assign(sel.entries.begin(), sel.entries.end());
    EXPECT_EQ(mirror, copies(sel.entries));
  }

  // The newest entry streams text: one append per change, carrying only the new text.
  request.offset = 0;
  sel = select_transcript_window(request, t);
  deliver(mirror, compile_transcript_frame(baseline, sel.entries, true));
  baseline.assign(sel.entries.begin(), sel.entries.end());
  auto streaming = *t.back();
  for (std::string piece : {" and", " more", " \xC3\xA9"}) {
    std::get<TextPart>(streaming.parts[0].body).text += piece;
    t.back() = shared(streaming);
    sel = select_transcript_window(request, t);
    TranscriptFrame frame = compile_transcript_frame(baseline, sel.entries, true);
    ASSERT_FALSE(frame.is_reset());
    ASSERT_EQ(frame.delta()->append.size(), 1u);
    EXPECT_TRUE(frame.delta()->upsert.empty());
    EXPECT_EQ(frame.delta()->append[0].text, piece);
    EXPECT_EQ(frame.delta()->append[0].len, std::get<TextPart>(streaming.parts[0].body).text.size());
    deliver(mirror, frame);
    baseline.assign(sel.entries.begin(), sel.entries.end());
  }
  EXPECT_EQ(mirror, copies(sel.entries));
}

TEST(FrameProducer, ResetRuleAndChanges) {
  auto t = transcript_of(10);
  auto empty_base = compile_transcript_frame({}, t, true);
  EXPECT_TRUE(empty_base.is_reset());
  std::span<const SharedEntry> four(t.data(), 4);
  auto small = compile_transcript_frame({}, four, true);
  ASSERT_FALSE(small.is_reset());
  EXPECT_EQ(small.delta()->upsert.size(), 4u);

  // 10 entries: 5 whole entries make a reset, 4 a delta.
  auto changed = t;
  for (int i = 0; i < 5; ++i) {
    auto e = *changed[i];
    e.status = MessageStatus::Complete;
    changed[i] = shared(e);
  }
  EXPECT_TRUE(compile_transcript_frame(t, changed, true).is_reset());
  changed[4] = t[4];
  auto four_up = compile_transcript_frame(t, changed, true);
  ASSERT_FALSE(four_up.is_reset());
  EXPECT_EQ(four_up.delta()->upsert.size(), 4u);

  auto same = compile_transcript_frame(t, t, true);
  ASSERT_FALSE(same.is_reset());
  EXPECT_EQ(*same.delta(), (TranscriptDelta{{}, {}, {}, {}, 10}));

  // A moved entry goes whole with its new predecessor; a departed one is removed.
  std::vector<SharedEntry> moved = {t[0], t[2], t[1], t[3]};
  std::vector<SharedEntry> base4(t.begin(), t.begin() + 5);
  auto mv = compile_transcript_frame(base4, moved, true);
  ASSERT_FALSE(mv.is_reset());
  EXPECT_EQ(mv.delta()->remove, (std::vector<std::string>{"m4"}));
  ASSERT_EQ(mv.delta()->upsert.size(), 3u);  // m3's predecessor changed too
  EXPECT_EQ(mv.delta()->upsert[0].after, "m0");
  EXPECT_EQ(mv.delta()->upsert[0].entry.id, "m2");
  EXPECT_EQ(mv.delta()->upsert[1].after, "m2");
  std::vector<SessionMessageEntry> mirror = copies(base4);
  ASSERT_TRUE(apply_transcript_frame(mirror, mv));
  EXPECT_EQ(mirror, copies(moved));
}

TEST(FrameProducer, AppendsAndPatches) {
  auto old_e = make_entry("e", {MessagePart::text("t0", "ab"), MessagePart::reasoning("r1", "x")});
  auto grown = old_e;
  std::get<TextPart>(grown.parts[0].body).text = "abc";
  EXPECT_EQ(try_text_append(old_e, grown), (TextAppend{"e", "t0", "c", 3}));
  EXPECT_EQ(json::write(text_append_to_json(*try_text_append(old_e, grown))),
            R"({"entry":"e","part":"t0","text":"c","len":3})");
  EXPECT_FALSE(try_text_append(old_e, old_e));

  auto both = grown;
  std::get<ReasoningPart>(both.parts[1].body).text = "xy";
  EXPECT_FALSE(try_text_append(old_e, both));
  auto two_patches = try_part_patches(old_e, both);
  ASSERT_TRUE(two_patches);
  EXPECT_EQ(two_patches->size(), 2u);

  auto edited = old_e;
  std::get<TextPart>(edited.parts[0].body).text = "xb";
  EXPECT_FALSE(try_text_append(old_e, edited));
  auto edit_patch = try_part_patches(old_e, edited);
  ASSERT_TRUE(edit_patch);
  EXPECT_EQ(*edit_patch, (std::vector<PartPatch>{{"e", 0, edited.parts[0], 2}}));

  auto added = old_e;
  added.parts.push_back(MessagePart::error("e2", "bad"));
  EXPECT_EQ(*try_part_patches(old_e, added), (std::vector<PartPatch>{{"e", 2, added.parts[2], 3}}));
  auto one_part = make_entry("s", {});
  auto first = one_part;
  first.parts.push_back(MessagePart::text("t0", "x"));
  EXPECT_EQ(json::write(part_patch_to_json(try_part_patches(one_part, first)->at(0))),
            R"({"entry":"s","at":0,"part":{"kind":"text","id":"t0","text":"x"},"len":1})");

  auto renamed = old_e;
  renamed.parts[0].id = "other";
  EXPECT_FALSE(try_part_patches(old_e, renamed));
  auto status = grown;
  status.status = MessageStatus::Complete;
  EXPECT_FALSE(try_text_append(old_e, status));
  EXPECT_FALSE(try_part_patches(old_e, status));

  // In a frame: patches only when allowed, else the whole entry.
  std::vector<SharedEntry> base = {shared(old_e)};
  std::vector<SharedEntry> now = {shared(edited)};
  auto patched = compile_transcript_frame(base, now, true);
  EXPECT_EQ(patched.delta()->parts.size(), 1u);
  EXPECT_TRUE(patched.delta()->upsert.empty());
  auto whole = compile_transcript_frame(base, now, false);
  EXPECT_TRUE(whole.delta()->parts.empty());
  EXPECT_EQ(whole.delta()->upsert.size(), 1u);
  std::vector<SharedEntry> with_status = {shared(status)};
  auto st = compile_transcript_frame(base, with_status, true);
  EXPECT_EQ(st.delta()->upsert.size(), 1u);
}

TEST(FrameProducer, TextPartsSharingAnIdStayInStepWithTheMirror) {
  // Two text parts under one id; the second grows.
  auto old_e = make_entry("e", {MessagePart::text("p", "a"), MessagePart::text("p", "b")});
  auto grown = old_e;
  std::get<TextPart>(grown.parts[1].body).text = "bX";
  EXPECT_FALSE(try_text_append(old_e, grown));
  for (bool patches : {true, false}) {
    std::vector<SharedEntry> base = {shared(old_e)};
    std::vector<SharedEntry> now = {shared(grown)};
    auto frame = compile_transcript_frame(base, now, patches);
    EXPECT_TRUE(frame.delta()->append.empty());
    std::vector<SessionMessageEntry> mirror = {old_e};
    deliver(mirror, frame);
    EXPECT_EQ(mirror, copies(now));
  }

  // A mirror refuses an append it cannot place, so the client asks for a reset.
  TranscriptDelta d;
  d.append.push_back(TextAppend{"e", "p", "X", 2});
  d.count = 1;
  std::vector<SessionMessageEntry> mirror = {old_e};
  auto r = apply_transcript_frame(mirror, TranscriptFrame{std::move(d)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "transcript delta desync: ambiguous append part e#p");
}

TEST(FrameProducer, ChecksumBaseline) {
  auto t = transcript_of(10);
  TranscriptBaselineSums sums;
  for (const auto& e : t) sums.emplace_back(e->id, entry_sum_of(*e));

  auto same = compile_baseline_frame(sums, t);
  ASSERT_FALSE(same.is_reset());
  EXPECT_EQ(*same.delta(), (TranscriptDelta{{}, {}, {}, {}, 10}));

  // A changed entry and a new one go whole; a departed one is removed.
  auto now = t;
  auto e = *now[3];
  e.status = MessageStatus::Aborted;
  now[3] = shared(e);
  now.erase(now.begin());
  now.push_back(shared(make_entry("new")));
  auto frame = compile_baseline_frame(sums, now);
  ASSERT_FALSE(frame.is_reset());
  EXPECT_EQ(frame.delta()->remove, (std::vector<std::string>{"m0"}));
  ASSERT_EQ(frame.delta()->upsert.size(), 3u);  // m1 lost its predecessor, m3 changed, new
  EXPECT_EQ(frame.delta()->upsert[0].entry.id, "m1");
  EXPECT_EQ(frame.delta()->upsert[0].after, std::nullopt);
  EXPECT_EQ(frame.delta()->upsert[1].entry.id, "m3");
  std::vector<SessionMessageEntry> mirror = copies(t);
  ASSERT_TRUE(apply_transcript_frame(mirror, frame));
  EXPECT_EQ(mirror, copies(now));

  // Two surviving entries held in the other order: always a reset.
  TranscriptBaselineSums swapped = {sums[1], sums[0]};
  std::vector<SharedEntry> two(t.begin(), t.begin() + 2);
  EXPECT_TRUE(compile_baseline_frame(swapped, two).is_reset());
}

// A client mirroring the newest entries of a real document while an agent
// turn streams into it ends with exactly the document's entries.
TEST(FrameProducer, ClientFollowsAStreamingDocument) {
  auto doc = SessionDoc::init("c1").value();
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(doc.push_message(make_entry("m" + std::to_string(i), {MessagePart::text("t0", "old")})));
  }
  const TranscriptWindowRequest request{.after = std::nullopt, .limit = 30, .offset = 0};
  std::vector<SessionMessageEntry> mirror;
  std::vector<SharedEntry> baseline;
  std::size_t appends = 0, patches = 0;
  auto publish = [&] {
    std::vector<SharedEntry> transcript = doc.read_entries_shared();
    auto sel = select_transcript_window(request, transcript);
    TranscriptFrame frame = baseline.empty() ? reset_frame(sel.entries)
                                             : compile_transcript_frame(baseline, sel.entries, true);
    if (const auto* d = frame.delta()) {
      appends += d->append.size();
      patches += d->parts.size();
    }
    deliver(mirror, frame);
    baseline.assign(sel.entries.begin(), sel.entries.end());
    EXPECT_EQ(mirror, copies(sel.entries));
  };
  publish();

  using proto::AgentEvent;
  std::vector<AgentEvent> events;
  events.push_back(AgentEvent{AgentEvent::TextDelta{"Let me "}});
  events.push_back(AgentEvent{AgentEvent::TextDelta{"look."}});
  events.push_back(AgentEvent{AgentEvent::ToolCall{"call_1", proto::ToolCall{proto::ToolCall::Exec{"ls"}}}});
  AgentEvent::ToolResult result;
  result.id = "call_1";
  result.output = "a\nb\n";
  result.exit_code = 0;
  events.push_back(AgentEvent{result});
  events.push_back(AgentEvent{AgentEvent::TextDelta{"Done"}});
  events.push_back(AgentEvent{AgentEvent::TextDelta{" \xC3\xA9."}});

  auto writer = SegmentWriter::begin(doc, "turn-1", "dev-a", 2000).value();
  std::vector<MessagePart> parts;
  publish();
  for (const auto& e : events) {
    fold_event_into_parts(parts, e);
    ASSERT_TRUE(writer.sync(parts));
    publish();
  }
  ASSERT_TRUE(std::move(writer).finish_at(parts, MessageStatus::Complete, 3000));
  publish();

  auto all = doc.read_entries().value();
  ASSERT_EQ(mirror.size(), 30u);
  EXPECT_EQ(mirror, std::vector<SessionMessageEntry>(all.end() - 30, all.end()));
  EXPECT_EQ(mirror.back().parts, parts);
  EXPECT_EQ(appends, 2u);  // "look." and " é."
  EXPECT_GE(patches, 3u);  // the tool part twice, the second text part
}

}  // namespace
}  // namespace quarn::doc
