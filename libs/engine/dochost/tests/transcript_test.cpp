// Transcript publication, the replay baseline, the stream openings and the
// queue and transcript watchers.
#include "engine/dochost/transcript_openings.h"

#include "base/hash.h"
#include "base/json/writer.h"
#include "doc/transcript_delta.h"
#include "host_test_support.h"

namespace quarn::engine::dochost {
namespace {

using testing::entry;
using testing::eventually;
using doc::MessagePart;
using doc::MessageRole;

// Appends to the text of the first part of entry `index`.
void append_part_text(doc::SessionDoc& d, std::size_t index, std::string_view more) {
  auto entry_map = d.doc()->get_map(*d.root_list(doc::kMessagesRoot).get(index)->as_container());
  auto parts = d.doc()->get_list(*entry_map.get("parts")->as_container());
  auto part = d.doc()->get_map(*parts.get(0)->as_container());
  auto text = d.doc()->get_text(*part.get("text")->as_container());
  ASSERT_TRUE(text.insert(text.len(), more).has_value());
}

class Transcript : public testing::HostTest {
 protected:
  DocHost host = make_host(false);
  std::shared_ptr<ChatDocHandle> h = host.open("c1").value();

  // A replica of the chat (another device) whose changes replay here.
  std::shared_ptr<doc::SessionDoc> replica() {
    auto r = std::make_shared<doc::SessionDoc>(doc::SessionDoc::from_doc(crdt::Document::create()));
    EXPECT_TRUE(r->import(h->doc()->export_snapshot().value()).has_value());
    return r;
  }
  void replay_from(doc::SessionDoc& r, const crdt::VersionVector& since) {
    auto bytes = r.doc()->export_updates(since).value();
    ASSERT_TRUE(h->doc()->import_with(bytes, kReplayOrigin).has_value());
  }
  doc::SharedBaseline publish() {
    std::lock_guard l(h->publish_lock);
    h->publish_messages();
    return h->history->history.baseline;
  }
};

TEST_F(Transcript, ReplaysSeenWhileWatchedSetTheBaselineAndALocalChangeFreezesIt) {
  auto rx = h->watch_messages();
  auto r = replica();
  auto v0 = r->doc()->version_vector();
  ASSERT_TRUE(r->push_message(entry("a1", MessageRole::Assistant, {MessagePart::text("p", "hello")})).has_value());
  replay_from(*r, v0);
  publish();
  auto snap = rx.get();
  ASSERT_EQ(snap.entries->size(), 1u);
  EXPECT_EQ(snap.baseline->entries.at("a1").at("p"), 5u);

  // A local change (this device streams into the part) makes it live.
  append_part_text(*h->doc(), 0, " world");
  h->doc()->commit();
  // A later replay no longer moves the recorded length.
  ASSERT_TRUE(r->import(h->doc()->export_snapshot().value()).has_value());
  v0 = r->doc()->version_vector();
  append_part_text(*r, 0, "!!!");
  r->commit();
  replay_from(*r, v0);
  const auto before = rx.get().baseline;
  publish();
  EXPECT_EQ(rx.get().baseline->entries.at("a1").at("p"), 5u);
  // An unchanged rebuild keeps the shared baseline object.
  EXPECT_EQ(rx.get().baseline, before);
}

TEST_F(Transcript, ContinuationSegmentsMapTheirBaselinesToTheirRoot) {
  auto rx = h->watch_messages();
  auto r = replica();
  const auto v0 = r->doc()->version_vector();
  auto seg = entry("a1-2", MessageRole::Assistant, {MessagePart::text("q", "abc")});
  seg.continuation_of = "a1";
  auto orphan = entry("b-2", MessageRole::Assistant, {MessagePart::text("z", "xy")});
  orphan.continuation_of = "missing";
  ASSERT_TRUE(r->push_message(entry("a1", MessageRole::Assistant, {MessagePart::text("p", "hi")})).has_value());
  ASSERT_TRUE(r->push_message(seg).has_value());
  ASSERT_TRUE(r->push_message(orphan).has_value());
  replay_from(*r, v0);
  publish();
  const auto& b = rx.get().baseline->entries;
  EXPECT_EQ(b.at("a1").at("q"), 3u);
  EXPECT_EQ(b.at("a1").at("p"), 2u);
  EXPECT_EQ(b.at("b-2").at("z"), 2u);
}

TEST_F(Transcript, WithoutWatchersReplaysLeaveNoTraceAndTheSnapshotIsDropped) {
  auto r = replica();
  const auto v0 = r->doc()->version_vector();
  ASSERT_TRUE(r->push_message(entry("a1", MessageRole::Assistant, {MessagePart::text("p", "hello")})).has_value());
  replay_from(*r, v0);
  h->publish_messages_if_watched();
  EXPECT_TRUE(h->stale.load());
  // The next watcher gets the whole transcript, with an empty baseline.
  auto rx = h->watch_messages();
  EXPECT_FALSE(h->stale.load());
  EXPECT_EQ(rx.get().entries->size(), 1u);
  EXPECT_TRUE(rx.get().baseline->entries.empty());
}

TEST_F(Transcript, OrderSumAndTheTailOpening) {
  EXPECT_EQ(transcript_order_sum({}), 14695981039346656037ull);
  const auto one = std::vector<doc::SharedEntry>{std::make_shared<const doc::SessionMessageEntry>(entry("a"))};
  EXPECT_EQ(transcript_order_sum(one), base::fnv1a64(std::string_view("a\0", 2)));

  ASSERT_TRUE(h->doc()->push_message(entry("u1", MessageRole::User, {MessagePart::text("t0", "hi")})).has_value());
  ASSERT_TRUE(h->doc()
                  ->push_message(entry("a1", MessageRole::Assistant,
                                       {MessagePart::reasoning("r", "hmm"), MessagePart::error("e", "bad")}))
                  .has_value());
  auto tail = open_tail_doc_messages(host, "c1").value();
  EXPECT_EQ(json::to_string(tail.frame.as_object().at("replayBaseline")),
            R"({"entries":{"a1":{"e":0,"r":3},"u1":{"t0":2}}})");
  EXPECT_EQ(tail.frame.as_object().at("historyPending"), json::Value(true));
  EXPECT_EQ(tail.frame.as_object().at("reset").as_array().size(), 2u);
  EXPECT_TRUE(tail.frame.as_object().at("contextUsage").is_null());
  EXPECT_EQ(tail.handle, h);
  EXPECT_FALSE(open_tail_doc_messages(host, "").has_value());
}

TEST_F(Transcript, TheKnownOpeningSendsWhatTheClientLacks) {
  std::vector<doc::SessionMessageEntry> all;
  for (const char* id : {"u1", "a1", "u2", "a2", "u3", "a3"}) {
    all.push_back(entry(id, MessageRole::User, {MessagePart::text("t", id)}));
    ASSERT_TRUE(h->doc()->push_message(all.back()).has_value());
  }
  doc::KnownEntries known;
  for (std::size_t i = 0; i < 5; ++i) known.emplace_back(all[i].id, doc::entry_sum_of(all[i]));
  auto opening = open_known_doc_messages(host, "c1", known).value();
  const auto& o = opening.frame.as_object();
  EXPECT_EQ(o.at("since"), json::Value(true));
  EXPECT_EQ(o.at("orderSum").as_uint64(), transcript_order_sum(*opening.snapshot.entries));
  ASSERT_EQ(o.at("upsert").as_array().size(), 1u);
  EXPECT_EQ(json::to_string(o.at("replayBaseline")), R"({"entries":{"a3":{"t":2}}})");
  EXPECT_EQ(opening.index.entries.size(), 6u);
  EXPECT_EQ(opening.doc, h->doc());

  // A client that knows nothing gets a reset and the whole index.
  auto fresh = open_known_doc_messages(host, "c1", {}).value();
  EXPECT_TRUE(fresh.frame.as_object().contains("reset"));
  EXPECT_EQ(fresh.frame.as_object().at("replayBaseline").as_object().at("entries").as_object().size(), 6u);
}

TEST_F(Transcript, AnUnchangedQueueWakesNobody) {
  auto rx = h->watch_queue();
  doc::QueuedMessage q;
  q.id = "q1";
  q.text = "next";
  ASSERT_TRUE(h->doc()->push_queued(q).has_value());
  h->publish_queue();
  h->publish_queue();
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.get_and_update().size(), 1u);
  h->publish_queue();
  EXPECT_FALSE(rx.has_changed());
  // The waiting-messages receiver sees the same queue.
  auto waiting = host.watch_waiting_messages("c1").value();
  EXPECT_EQ(waiting.queue.get().size(), 1u);
  EXPECT_TRUE(waiting.held_sends.get().empty());
  proto::HeldSendStatus held;
  held.id = "h1";
  held.chat_id = "c1";
  host.publish_held_sends({held});
  EXPECT_TRUE(waiting.held_sends.has_changed());
  EXPECT_FALSE(waiting.queue.has_changed());
}

class Watchers : public testing::HostTest {
 protected:
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .clock = clock}};
};

TEST_F(Watchers, TheReaperClearsWatchedOnceTheLastWatcherOfBothWatchesIsGone) {
  auto host = make_host(false, true, runtime.handle());
  auto h = host.open("c1").value();
  auto a = std::make_unique<rt::WatchReceiver<TranscriptSnapshot>>(h->watch_messages());
  auto b = std::make_unique<rt::WatchReceiver<TranscriptSnapshot>>(h->watch_messages());
  auto q = std::make_unique<rt::WatchReceiver<std::vector<doc::QueuedMessage>>>(h->watch_queue());
  EXPECT_TRUE(h->watched());
  a.reset();
  b.reset();
  // The queue still has its watcher; a new transcript watcher arrives.
  auto c = std::make_unique<rt::WatchReceiver<TranscriptSnapshot>>(h->watch_messages());
  q.reset();
  EXPECT_TRUE(h->watched());
  EXPECT_TRUE(host.must_stay_open(*h));
  c.reset();
  ASSERT_TRUE(eventually([&] { return !h->watched(); }));
  EXPECT_FALSE(host.must_stay_open(*h));
  // Watching again starts a new reaper.
  auto d = h->watch_messages();
  EXPECT_TRUE(h->watched());
}

}  // namespace
}  // namespace quarn::engine::dochost
