// Sanitised part copies, segment helpers and subagent transcripts.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/parse.h"
#include "base/crypto.h"
#include "base/text.h"
#include "doc/session_doc.h"
#include "engine/sessions/part_copies.h"
#include "engine/sessions/segments.h"
#include "engine/sessions/subagent_sink.h"
#include "sessions_fakes.h"

namespace quarn::engine::sessions::testing {
namespace {

using doc::MessagePart;
using doc::MessageStatus;
using ::testing::ElementsAre;

MessagePart tool(std::string id, proto::ToolCall call, std::optional<proto::ToolReview> review = std::nullopt) {
  doc::ToolPart part;
  part.call = std::move(call);
  part.review = std::move(review);
  return MessagePart{std::move(id), std::move(part)};
}
proto::ToolCall unknown_call(std::string name, std::optional<json::Value> input = std::nullopt) {
  return proto::ToolCall{proto::ToolCall::Unknown{std::move(name), std::move(input)}};
}
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SanitisedParts, ReviewTextsAreCutByCharactersAndCallsSanitised) {
  const struct {
    std::string risk;
    std::string reason;
    std::string want_risk;
    std::string want_reason;
  } cases[] = {
      {repeat("r", 32), repeat("é", 600), repeat("r", 32), repeat("é", 600)},
      {repeat("r", 33), repeat("é", 601), repeat("r", 32) + "\u2026", repeat("é", 600) + "\u2026"},
      {repeat("\U0001F600", 40), "", repeat("\U0001F600", 32) + "\u2026", ""},
  };
  for (const auto& c : cases) {
    const auto out = sanitised_parts(
        {tool("t", unknown_call("Edit"), proto::ToolReview{proto::ToolReviewStatus::kDenied, c.risk, c.reason})});
    const auto& review = *out.at(0).as<doc::ToolPart>()->review;
    EXPECT_EQ(review.risk, c.want_risk);
    EXPECT_EQ(review.reason, c.want_reason);
    EXPECT_EQ(review.status, proto::ToolReviewStatus::kDenied);
  }

  const auto write = proto::ToolCall{proto::ToolCall::WriteFile{"/a.txt", "secret contents"}};
  const std::vector<MessagePart> parts{MessagePart::text("x", "hi"), tool("w", write),
                                       MessagePart::reasoning("r", "thinking")};
  const auto out = sanitised_parts(parts);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], parts[0]);
  EXPECT_EQ(out[2], parts[2]);
  EXPECT_EQ(out[1].as<doc::ToolPart>()->call, proto::sanitize_tool_call(write));
  EXPECT_FALSE(out[1].as<doc::ToolPart>()->review);
  EXPECT_TRUE(sanitised_parts({}).empty());
}

TEST(Segments, CommitsAreAtLeast120MillisecondsApart) {
  core::ManualMonotonicClock mono;
  const auto t0 = mono.now();
  EXPECT_EQ(next_commit(std::nullopt, mono), t0);
  mono.advance(std::chrono::milliseconds(50));
  EXPECT_EQ(next_commit(t0, mono), t0 + std::chrono::milliseconds(120));
  mono.advance(std::chrono::milliseconds(150));
  EXPECT_EQ(next_commit(t0, mono), mono.now());
}

TEST(Segments, SyncCreatesTheEntryOnceAndFinishClosesIt) {
  const auto d = doc::SessionDoc::init("c").value();
  std::optional<doc::SegmentWriter> writer;
  std::vector<MessagePart> parts;
  ASSERT_TRUE(sync_segment(d, writer, "e1", "dev-a", 1000, parts));
  EXPECT_FALSE(writer);
  EXPECT_TRUE(d.read_entries().value().empty());

  parts.push_back(MessagePart::text("p1", "Hel"));
  ASSERT_TRUE(sync_segment(d, writer, "e1", "dev-a", 1000, parts));
  ASSERT_TRUE(writer);
  parts[0] = MessagePart::text("p1", "Hello");
  parts.push_back(tool("t1", proto::ToolCall{proto::ToolCall::WriteFile{"/a", "body"}}));
  ASSERT_TRUE(sync_segment(d, writer, "e1", "dev-a", 1000, parts));
  ASSERT_TRUE(finish_segment(d, std::move(writer), "e1", "dev-a", 1000, parts, MessageStatus::Complete));

  auto entries = d.read_entries().value();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, "e1");
  EXPECT_EQ(entries[0].device_id, "dev-a");
  EXPECT_EQ(entries[0].status, MessageStatus::Complete);
  EXPECT_EQ(entries[0].parts, sanitised_parts(parts));

  // Neither writer nor parts: nothing; parts without a writer: made and closed at once.
  ASSERT_TRUE(finish_segment(d, std::nullopt, "e2", "dev-a", 2000, {}, MessageStatus::Aborted));
  ASSERT_TRUE(finish_segment(d, std::nullopt, "e3", "dev-a", 3000, {MessagePart::text("p", "x")},
                             MessageStatus::Aborted));
  entries = d.read_entries().value();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].id, "e3");
  EXPECT_EQ(entries[1].status, MessageStatus::Aborted);
}

TEST(Segments, FoldedTextSpawnsAndImageIds) {
  EXPECT_EQ(folded_text({MessagePart::text("1", "a"), MessagePart::reasoning("2", "x"), MessagePart::text("3", "b")}),
            "a\nb");
  EXPECT_EQ(folded_text({MessagePart::reasoning("2", "x")}), "");

  const auto d = doc::SessionDoc::init("c").value();
  const struct {
    std::string name;
    bool spawn;
  } names[] = {{"Agent", true}, {"Agent: look around", true}, {"Agents", false}, {"Agent:", false}};
  for (const auto& n : names) {
    EXPECT_EQ(is_chat_spawn("t1", {tool("t1", unknown_call(n.name))}, d), n.spawn) << n.name;
  }
  EXPECT_TRUE(is_chat_spawn("t1", {tool("t1", proto::ToolCall{proto::ToolCall::Mcp{"srv", "Agent", std::nullopt}})}, d));
  EXPECT_FALSE(is_chat_spawn("t2", {tool("t1", unknown_call("Agent"))}, d)) << "falls back to the empty document";

  const std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G'};
  const std::string a = tool_image_id("toolu_01", png);
  EXPECT_EQ(a.size(), 86u);
  EXPECT_TRUE(a.starts_with("tool-"));
  EXPECT_EQ(a[21], '-');
  EXPECT_EQ(a, tool_image_id("toolu_01", png));
  EXPECT_NE(a.substr(0, 21), tool_image_id("toolu_02", png).substr(0, 21));
  EXPECT_EQ(a.substr(22), tool_image_id("toolu_02", png).substr(22));
}

TEST(Segments, BinaryIdentityFollowsLinksAndChangesWithTheFile) {
  quarn::testing::TempDir dir;
  FakeHarness harness;
  EXPECT_FALSE(binary_identity(harness));
  const auto program = dir.path() / "agent";
  std::ofstream(program) << "v1";
  std::filesystem::create_symlink(program, dir.path() / "link");
  harness.program = dir.path() / "link";
  const auto first = binary_identity(harness);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with(std::filesystem::canonical(program).string() + ":"));
  EXPECT_TRUE(first->ends_with(":2"));

  timespec times[2] = {{1'700'000'000, 5}, {1'700'000'000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, program.c_str(), times, 0), 0);
  const auto second = binary_identity(harness);
  times[1].tv_nsec = 6;
  ASSERT_EQ(::utimensat(AT_FDCWD, program.c_str(), times, 0), 0);
  EXPECT_NE(second, first);
  EXPECT_NE(binary_identity(harness), second) << "nanoseconds count";
  harness.program = dir.path() / "missing";
  EXPECT_FALSE(binary_identity(harness));
}

TEST(Segments, CursorHistoryListsTheMessagesTheAgentHasNotSeen) {
  const auto d = doc::SessionDoc::init("c").value();
  const auto entry = [&](std::string id, doc::MessageRole role, std::vector<MessagePart> parts) {
    doc::SessionMessageEntry e;
    e.id = std::move(id);
    e.role = role;
    e.parts = std::move(parts);
    ASSERT_TRUE(d.push_message(e));
  };
  EXPECT_EQ(cursor_unstarted_history(d, "m9", "just this", false).value(), "just this");

  entry("u1", doc::MessageRole::User, {MessagePart::text("t", "first"), MessagePart::text("t2", "line")});
  entry("a1", doc::MessageRole::Assistant, {MessagePart::text("t", "answer")});
  entry("u2", doc::MessageRole::User, {MessagePart{"i", doc::ImagePart{"/p.png", "p.png", "image/png"}}});
  entry("u3", doc::MessageRole::User, {MessagePart::text("t", "second")});
  entry("a2", doc::MessageRole::Assistant, {MessagePart::text("t", "")});
  entry("m9", doc::MessageRole::User, {MessagePart::text("t", "now")});

  EXPECT_EQ(cursor_unstarted_history(d, "m9", "now", false).value(),
            R"({"previousUserMessages":["first\nline","second"],"currentUserMessage":"now"})");
  EXPECT_EQ(cursor_unstarted_history(d, "m9", "now", true).value(),
            R"({"previousUserMessages":["second"],"currentUserMessage":"now"})")
      << "only what came after the last answer; an empty answer does not count";
}

TEST(Segments, WakeGraceReadsPlainMilliseconds) {
  using std::chrono::milliseconds;
  const struct {
    std::optional<std::string_view> value;
    milliseconds want;
  } cases[] = {
      {"2500", milliseconds(2500)},  {"+2500", milliseconds(2500)}, {"0", milliseconds(0)},
      {" 2500", kDefaultWakeGrace},  {"1e3", kDefaultWakeGrace},    {"-1", kDefaultWakeGrace},
      {"", kDefaultWakeGrace},       {"+", kDefaultWakeGrace},      {"18446744073709551616", kDefaultWakeGrace},
      {std::nullopt, kDefaultWakeGrace}, {"\xff", kDefaultWakeGrace},
  };
  for (const auto& c : cases) EXPECT_EQ(wake_grace_from(c.value), c.want) << c.value.value_or("(unset)");
  EXPECT_EQ(kDefaultWakeGrace, milliseconds(15'000));
  ::setenv("MIRRAVEL_LIGHT_WAKE_GRACE_MS", "+2500", 1);
  EXPECT_EQ(wake_grace(), milliseconds(2500));
  ::unsetenv("MIRRAVEL_LIGHT_WAKE_GRACE_MS");
  EXPECT_EQ(wake_grace(), kDefaultWakeGrace);
}

// ----- subagent transcripts ------------------------------------------------------------------

TEST(SubagentDocId, KeysAreKeptOnlyWhenPlainAndShort) {
  const std::string hashed = base::sha256_hex("a.b").substr(0, 16);
  EXPECT_EQ(subagent_doc_id("chat1", "toolu_01A"), "chat1--sub--toolu_01A");
  EXPECT_EQ(subagent_doc_id("chat1", "a.b"), "chat1--sub--" + hashed);
  EXPECT_EQ(subagent_doc_id("chat1", "a b").size(), 5u + 7 + 16);
  EXPECT_EQ(subagent_doc_id("chat1", "").size(), 5u + 7 + 16);
  EXPECT_EQ(subagent_doc_id(std::string(120, 'p'), "k"), std::string(120, 'p') + "--sub--k");
  const std::string long_parent = subagent_doc_id(std::string(121, 'p'), "k");
  EXPECT_EQ(long_parent.size(), 144u);
  EXPECT_EQ(long_parent.substr(128), base::sha256_hex("k").substr(0, 16));
}

class Sinks : public ::testing::Test {
 protected:
  std::shared_ptr<doc::SessionDoc> d = std::make_shared<doc::SessionDoc>(doc::SessionDoc::init("c--sub--t").value());
  base::FakeClock clock{5000};
  SubagentSink sink{d, "c--sub--t", clock};
  std::size_t entries() { return d->read_entries().value().size(); }
};

TEST_F(Sinks, FinishWithoutPartsAnswersTheTranscriptAsItIs) {
  sink.mark_dirty();
  sink.flush("dev-a");
  EXPECT_EQ(entries(), 0u) << "no parts, no entry";
  EXPECT_EQ(std::move(sink).finish("dev-a", MessageStatus::Complete), "[]");
}

TEST_F(Sinks, FlushesOnlyChangesAndStartsANewSegmentAfterASteer) {
  sink.push_user("dev-a", "before any output");
  ASSERT_EQ(entries(), 1u) << "nothing to close, only the person's entry";

  const std::string first_entry = sink.entry_id();
  sink.parts().push_back(MessagePart::text("p1", "working"));
  sink.mark_dirty();
  sink.flush("dev-a");
  const auto version = d->doc()->frontiers();
  sink.flush("dev-a");
  EXPECT_EQ(d->doc()->frontiers(), version) << "a second flush without output writes nothing";
  sink.parts()[0] = MessagePart::text("p1", "working hard");
  sink.mark_dirty();
  sink.flush("dev-a");

  clock.advance_ms(10);
  sink.push_user("dev-a", "please also test");
  EXPECT_NE(sink.entry_id(), first_entry);
  EXPECT_TRUE(sink.parts().empty());
  sink.parts().push_back(tool("t9", proto::ToolCall{proto::ToolCall::WriteFile{"/x", "secret"}}));
  sink.mark_dirty();
  const auto out = std::move(sink).finish("dev-a", MessageStatus::Aborted);
  ASSERT_TRUE(out);

  const auto json = json::parse_value(*out).value();
  const auto& list = json.as_array();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].at("role"), "user");
  EXPECT_EQ(list[1].at("id"), first_entry.c_str());
  EXPECT_EQ(list[1].at("parts").at(0).at("text"), "working hard");
  EXPECT_EQ(list[1].at("status"), "complete");
  EXPECT_EQ(list[2].at("parts").at(0).at("id"), "t0");
  EXPECT_EQ(list[2].at("parts").at(0).at("text"), "please also test");
  EXPECT_EQ(list[2].at("createdAt"), 5010);
  EXPECT_EQ(list[3].at("status"), "aborted");
  EXPECT_FALSE(list[3].at("parts").at(0).at("call").as_object().contains("content")) << "sanitised";
}

}  // namespace
}  // namespace quarn::engine::sessions::testing

namespace quarn::engine::sessions::testing {
namespace {

// One turn on the main road: every event published, the reply committed on
// the 120 ms cadence and the row set at both ends.
class MainRoad : public EngineFixture {};

TEST_F(MainRoad, ATurnIsJournaledStreamedAndEnded) {
  wire();
  auto& inner = engine.inner();
  auto handle = engine.doc_handle("c").value();
  const doc::SessionDoc& d = handle->doc();
  inner.set_status_with_completion("c", proto::SessionStatus::kWorking, true, std::nullopt, std::nullopt);

  const std::vector<proto::AgentEvent> events{
      proto::AgentEvent{proto::AgentEvent::SessionStarted{HarnessId::Kind::Codex, "m", {}, "/w", "thread-1", "e1"}},
      proto::AgentEvent{proto::AgentEvent::TextDelta{"Hel"}},
      proto::AgentEvent{proto::AgentEvent::TextDelta{"lo"}},
      proto::AgentEvent{proto::AgentEvent::TextDelta{" there"}},
      proto::AgentEvent{proto::AgentEvent::Done{proto::DoneStatus::kCompleted, "Hello there", std::nullopt,
                                                "thread-1"}}};
  std::optional<doc::SegmentWriter> writer;
  std::vector<MessagePart> parts;
  std::optional<core::MonotonicClock::TimePoint> last_commit;
  int commits = 0;
  for (const auto& event : events) {
    inner.publish("c", event);
    if (const auto* delta = std::get_if<proto::AgentEvent::TextDelta>(&event.event)) {
      if (parts.empty()) parts.push_back(MessagePart::text("p0", ""));
      parts[0].as<doc::TextPart>()->text += delta->text;
    }
    if (const auto* s = std::get_if<proto::AgentEvent::SessionStarted>(&event.event))
      inner.remember_harness_session("c", s->session_id, s->cwd, s->harness);
    if (!last_commit || mono.now() >= next_commit(last_commit, mono)) {
      ASSERT_TRUE(sync_segment(d, writer, "e1", "dev-a", clock.now_ms(), parts));
      last_commit = mono.now();
      ++commits;
    }
    mono.advance(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(finish_segment(d, std::move(writer), "e1", "dev-a", clock.now_ms(), parts, MessageStatus::Complete));
  inner.note_message("c", folded_text(parts));
  inner.set_status_with_completion("c", proto::SessionStatus::kIdle, false, std::string("e1"),
                                   proto::DoneStatus::kCompleted);

  EXPECT_EQ(commits, 2) << "at 0 ms and 150 ms";
  const auto entries = d.read_entries().value();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(folded_text(entries[0].parts), "Hello there");
  EXPECT_EQ(entries[0].status, MessageStatus::Complete);
  const auto row = engine.session_status("c").value();
  EXPECT_EQ(row.status, proto::SessionStatus::kIdle);
  EXPECT_EQ(row.last_completed_turn, "e1");
  EXPECT_EQ(host->ws->notes.back().second, "Hello there");
  EXPECT_EQ(plugins->calls, (std::vector<std::string>{"reply c: Hello there"}));
  EXPECT_EQ(inner.resume_for("c", "/w", HarnessId::Kind::Codex), "thread-1");

  std::size_t lines = 0;
  auto rev = journal->events_rev("c").value();
  while (auto line = rev.next()) lines += *line ? 1 : 0;
  EXPECT_EQ(lines, events.size());
}

}  // namespace
}  // namespace quarn::engine::sessions::testing
