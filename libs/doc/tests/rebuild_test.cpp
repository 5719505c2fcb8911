#include "doc/rebuild.h"

#include <gtest/gtest.h>

#include "crdt/value_json.h"
#include "base/json/writer.h"
#include "test_support.h"

namespace quarn::doc {
namespace {

using testing::make_entry;
using testing::tool_part;

QueuedMessage queued(std::string id, std::string text, std::string by, std::int64_t at) {
  QueuedMessage m;
  m.id = std::move(id);
  m.text = std::move(text);
  m.issued_by = std::move(by);
  m.issued_at = at;
  return m;
}

SessionCommandEntry command(std::string id, SessionCommandStatus status) {
  SessionCommandEntry c;
  c.id = std::move(id);
  proto::RunRequest request;
  request.prompt = "go";
  request.cwd = "/w";
  c.payload = CommandRun{std::move(request), "msg-" + c.id};
  c.issued_by = "dev-a";
  c.issued_at = 5000;
  c.status = status;
  return c;
}

MessagePart tool_with(std::string id, std::optional<std::string> output, std::optional<proto::ToolDiff> diff = {}) {
  MessagePart p = tool_part(std::move(id), proto::ToolCall{proto::ToolCall::Exec{"make"}});
  auto& t = *p.as<ToolPart>();
  t.output = std::move(output);
  t.diff = std::move(diff);
  t.resolved = true;
  return p;
}

const ToolPart& tool_at(const std::vector<SessionMessageEntry>& entries, std::size_t e, std::size_t p) {
  return *entries.at(e).parts.at(p).as<ToolPart>();
}

TEST(ThinRebuild, NeedsChatId) {
  SessionDoc source = SessionDoc::from_doc(crdt::Document::create());
  auto r = rebuild_thin_doc(source);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "schema: source doc has no chatId");
}

TEST(ThinRebuild, EmptySource) {
  auto source = SessionDoc::init("c1").value();
  auto r = rebuild_thin_doc(source);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->doc.chat_id(), "c1");
  auto epoch = r->doc.meta_map().get("epoch");
  ASSERT_TRUE(epoch && epoch->as_i64());
  EXPECT_EQ(*epoch->as_i64(), 2);
  EXPECT_TRUE(r->sidecars.empty());
  EXPECT_EQ(r->entry_count, 0u);
  EXPECT_EQ(r->command_count, 0u);
  EXPECT_FALSE(r->doc.meta_map().get("contextUsage"));
  // A fresh history: nothing of the source's document is shared.
  EXPECT_NE(r->doc.doc(), source.doc());
}

TEST(ThinRebuild, MovesToolDataOutWithReferences) {
  auto source = SessionDoc::init("c1").value();
  const std::string full = "line one\nline two\n";
  proto::ToolDiff diff{"f.txt", "a\n", "a\nb\n"};

  auto kept_ref = tool_with("p3", "already short", diff);
  kept_ref.as<ToolPart>()->output_ref = "elsewhere/p3";
  kept_ref.as<ToolPart>()->output_bytes = 7;
  kept_ref.as<ToolPart>()->diff_ref = "elsewhere/p3.diff";
  kept_ref.as<ToolPart>()->diff_stats = std::vector<ToolDiffStat>{{"old", 9, 9}, {"old2", 1, 1}};

  ASSERT_TRUE(source.push_message(make_entry("e1", {MessagePart::text("t0", "hello"), tool_with("p1", full)})));
  ASSERT_TRUE(source.push_message(make_entry("e2", {tool_with("p2", " \n\t "), MessagePart::reasoning("r1", "hm"),
                                                     kept_ref, tool_with("p4", std::nullopt, diff)})));
  ASSERT_TRUE(source.push_message(make_entry("e3", {tool_with("p5", "  ", diff)}, MessageRole::User)));
  ASSERT_TRUE(source.update_context_usage(1200, 200000));
  auto before = source.export_snapshot().value();

  auto r = rebuild_thin_doc(source);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->entry_count, 3u);
  auto entries = r->doc.read_entries().value();
  ASSERT_EQ(entries.size(), 3u);

  const ToolPart& p1 = tool_at(entries, 0, 1);
  EXPECT_EQ(p1.output_ref, "c1/p1");
  EXPECT_EQ(p1.output_bytes, full.size());
  EXPECT_EQ(p1.output, "line one\nline two");
  EXPECT_EQ(entries[0].parts[0], MessagePart::text("t0", "hello"));

  const ToolPart& p2 = tool_at(entries, 1, 0);
  EXPECT_FALSE(p2.output);
  EXPECT_FALSE(p2.output_ref);
  EXPECT_FALSE(p2.output_bytes);
  EXPECT_EQ(entries[1].parts[1], MessagePart::reasoning("r1", "hm"));

  const ToolPart& p3 = tool_at(entries, 1, 2);
  EXPECT_EQ(p3.output, "already short");
  EXPECT_EQ(p3.output_ref, "elsewhere/p3");
  EXPECT_EQ(p3.output_bytes, 7u);
  EXPECT_EQ(p3.diff_ref, "elsewhere/p3.diff");
  EXPECT_FALSE(p3.diff);
  EXPECT_EQ(p3.diff_stats, (std::vector<ToolDiffStat>{{"f.txt", 1, 0}}));

  const ToolPart& p4 = tool_at(entries, 1, 3);
  EXPECT_EQ(p4.diff_ref, "c1/p4.diff");
  EXPECT_FALSE(p4.diff);
  EXPECT_EQ(entries[2].role, MessageRole::User);

  EXPECT_EQ(r->sidecars, (std::vector<SidecarPayload>{{"p1", full, std::nullopt},
                                                      {"p3", std::nullopt, diff},
                                                      {"p4", std::nullopt, diff},
                                                      {"p5", std::nullopt, diff}}));
  EXPECT_EQ(r->doc.context_usage(), (ContextUsage{1200, 200000}));
  // The source is never written.
  EXPECT_EQ(source.export_snapshot().value(), before);
  EXPECT_TRUE(tool_at(source.read_entries().value(), 0, 1).output == full);
}

TEST(ThinRebuild, CopiesPendingCommandsOnly) {
  auto source = SessionDoc::init("c1").value();
  const SessionCommandStatus statuses[] = {SessionCommandStatus::Applied,   SessionCommandStatus::Pending,
                                           SessionCommandStatus::Rejected,  SessionCommandStatus::Expired,
                                           SessionCommandStatus::Superseded, SessionCommandStatus::Cancelled,
                                           SessionCommandStatus::Pending};
  int n = 0;
  for (auto s : statuses) ASSERT_TRUE(source.queue_command(command("k" + std::to_string(n++), s)));
  auto r = rebuild_thin_doc(source);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command_count, 2u);
  auto copied = r->doc.read_commands();
  ASSERT_EQ(copied.size(), 2u);
  EXPECT_EQ(copied[0], command("k1", SessionCommandStatus::Pending));
  EXPECT_EQ(copied[1], command("k6", SessionCommandStatus::Pending));
}

// The rebuilt document replaces the chat's document, so whatever the chat
// still needs to go on must come along: unsent messages, the harnesses' own
// sessions and the fork and switch marks.
TEST(ThinRebuild, CarriesQueuedMessagesAndChatState) {
  auto source = SessionDoc::init("c1").value();
  QueuedMessage first = queued("q1", "next please", "dev-a", 10);
  QueuedMessage second = queued("q2", "and then", "dev-b", 11);
  second.attachments = {"att-1"};
  second.hold_for_turn_end = true;
  second.delivery_gate = QueueDeliveryGate{GateReviewRequired{"lease", "dev-b", 12, "hash"}};
  ASSERT_TRUE(source.push_queued(first));
  ASSERT_TRUE(source.push_queued(second));
  ASSERT_TRUE(source.set_provider_session("codex", ProviderSessionMark{"sess-1", "/w", "e9"}));
  ASSERT_TRUE(source.mark_provider_switched());
  ASSERT_TRUE(source.set_fork_history_session("fork-sess"));
  ASSERT_TRUE(source.mark_sent_by("q1", json::Object{{"at", 10}, {"plugin", "p"}}));

  auto r = rebuild_thin_doc(source);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->queued_count, 2u);
  EXPECT_EQ(r->doc.read_queue(), (std::vector<QueuedMessage>{first, second}));
  EXPECT_EQ(r->doc.provider_sessions(), source.provider_sessions());
  EXPECT_TRUE(r->doc.provider_switched());
  EXPECT_EQ(r->doc.fork_history_session(), "fork-sess");
  EXPECT_EQ(r->doc.sent_by(), source.sent_by());

  // A source without any of them gives a document without those keys.
  auto bare = rebuild_thin_doc(SessionDoc::init("c2").value()).value();
  for (auto key : {"providerSessions", "providerSwitched", "forkHistorySession", "sentBy"}) {
    EXPECT_FALSE(bare.doc.meta_map().get(key)) << key;
  }
  EXPECT_TRUE(bare.doc.read_queue().empty());
}

TEST(ThinRebuild, SurvivesSnapshotRoundTrip) {
  auto source = SessionDoc::init("c1").value();
  ASSERT_TRUE(source.push_message(make_entry("e1", {tool_with("p1", "out")})));
  ASSERT_TRUE(source.push_queued(queued("q1", "hi", "d", 1)));
  auto r = rebuild_thin_doc(source).value();
  auto bytes = r.doc.export_snapshot().value();
  SessionDoc loaded = SessionDoc::from_doc(crdt::Document::create());
  ASSERT_TRUE(loaded.import(bytes));
  EXPECT_EQ(loaded.read_entries().value(), r.doc.read_entries().value());
  EXPECT_EQ(loaded.read_queue().size(), 1u);
  EXPECT_EQ(*loaded.meta_map().get("epoch")->as_i64(), 2);
}

}  // namespace
}  // namespace quarn::doc
