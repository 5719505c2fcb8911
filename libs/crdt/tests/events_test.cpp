// Transactions, events, subscriptions and the causal pending queue.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "crdt/document.h"
#include "crdt/internal/change.h"

namespace quarn::crdt {
namespace {

TEST(CrdtEvents, UncommittedWritesAreVisibleAndEmptyCommitEmitsNothing) {
  auto doc = Document::create(1);
  int batches = 0;
  auto sub = doc->subscribe([&](const EventBatch&) { ++batches; });
  doc->commit();
  EXPECT_EQ(batches, 0);
  EXPECT_FALSE(doc->has_uncommitted_ops());

  auto list = doc->get_list("commands");
  ASSERT_TRUE(list.push("run").has_value());
  EXPECT_TRUE(doc->has_uncommitted_ops());
  EXPECT_EQ(list.len(), 1u);
  EXPECT_EQ(*list.get(0), Value("run"));
  EXPECT_TRUE(doc->frontiers().empty());  // versions move on commit
  doc->commit("origin-x", "msg");
  EXPECT_EQ(batches, 1);
  EXPECT_FALSE(doc->has_uncommitted_ops());
  doc->commit();
  EXPECT_EQ(batches, 1);
  // Removing a missing key is no operation at all.
  ASSERT_TRUE(doc->get_map("meta").remove("nothing").has_value());
  EXPECT_FALSE(doc->has_uncommitted_ops());
}

TEST(CrdtEvents, SubscriberReadsInsideCommitAndSeesTheCommit) {
  auto doc = Document::create(1);
  auto list = doc->get_list("messages");
  std::vector<std::size_t> seen;
  std::string origin;
  EventTrigger trigger = EventTrigger::Import;
  auto sub = doc->subscribe([&](const EventBatch& b) {
    seen.push_back(doc->get_list("messages").len());  // takes the document's lock again
    origin = b.origin;
    trigger = b.trigger;
    EXPECT_EQ(b.to, doc->frontiers());
  });
  ASSERT_TRUE(list.push(1).has_value());
  doc->commit("mine");
  ASSERT_EQ(seen, std::vector<std::size_t>{1});
  EXPECT_EQ(origin, "mine");
  EXPECT_EQ(trigger, EventTrigger::Local);

  // Dropping the handle ends the subscription.
  sub = Subscription();
  ASSERT_TRUE(list.push(2).has_value());
  doc->commit();
  EXPECT_EQ(seen.size(), 1u);
}

TEST(CrdtEvents, SubscriberMayWriteAndCommitFromTheCallback) {
  auto doc = Document::create(1);
  int calls = 0;
  auto sub = doc->subscribe([&](const EventBatch&) {
    if (++calls == 1) {
      ASSERT_TRUE(doc->get_map("meta").insert("seen", true).has_value());
      doc->commit();
    }
  });
  ASSERT_TRUE(doc->get_map("meta").insert("a", 1).has_value());
  doc->commit();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(doc->get_deep_value().debug_string(), R"({"meta":{"a":1,"seen":true}})");
}

TEST(CrdtEvents, SubscriberMayDropTheLastDocumentHandle) {
  auto doc = Document::create(1);
  auto list = doc->get_list("l");
  Document* raw = doc.get();
  auto sub = doc->subscribe([&](const EventBatch&) { doc.reset(); });
  ASSERT_TRUE(list.push(1).has_value());
  raw->commit();
  EXPECT_EQ(doc, nullptr);
  EXPECT_EQ(list.len(), 1u);  // the handle keeps the state alive
  sub.unsubscribe();
}

TEST(CrdtEvents, PathOfAnEditInsideElementFive) {
  auto doc = Document::create(1);
  auto messages = doc->get_list("messages");
  std::vector<Map> entries;
  for (int i = 0; i < 7; ++i) entries.push_back(messages.insert_map(static_cast<std::size_t>(i)).value());
  auto parts = entries[5].insert_list("parts").value();
  auto part = parts.insert_map(0).value();
  auto text = part.insert_text("text").value();
  doc->commit();

  std::vector<ContainerDiff> diffs;
  auto sub = doc->subscribe([&](const EventBatch& b) { diffs = b.diffs; });
  ASSERT_TRUE(text.insert(0, "hi").has_value());
  doc->commit();
  ASSERT_EQ(diffs.size(), 1u);
  const auto& path = diffs[0].path;
  ASSERT_EQ(path.size(), 5u);
  EXPECT_EQ(path[0].container, messages.id());
  EXPECT_EQ(std::get<std::string>(path[0].index), "messages");
  EXPECT_EQ(path[1].container, entries[5].id());
  EXPECT_EQ(std::get<std::size_t>(path[1].index), 5u);
  EXPECT_EQ(path[2].container, parts.id());
  EXPECT_EQ(std::get<std::string>(path[2].index), "parts");
  EXPECT_EQ(path[3].container, part.id());
  EXPECT_EQ(std::get<std::size_t>(path[3].index), 0u);
  EXPECT_EQ(path[4].container, text.id());
  EXPECT_EQ(std::get<std::string>(path[4].index), "text");
  ASSERT_EQ(diffs[0].text_edits.size(), 1u);
  EXPECT_EQ(diffs[0].text_edits[0].inserted, "hi");
}

TEST(CrdtEvents, PendingChangesApplyWhenTheirDependenciesArrive) {
  auto a = Document::create(1);
  ASSERT_TRUE(a->get_list("l").push("A").has_value());
  a->commit();
  const auto after_a = a->version_vector();
  ASSERT_TRUE(a->get_list("l").push("B").has_value());
  a->commit();
  auto change_a = a->export_changes({}).value();
  change_a.resize(1);
  auto change_b = a->export_changes(after_a).value();
  ASSERT_EQ(change_b.size(), 1u);

  auto b = Document::create(2);
  std::vector<std::string> origins;
  std::vector<Value> lists;
  auto sub = b->subscribe([&](const EventBatch& batch) {
    origins.push_back(batch.origin);
    lists.push_back(b->get_list("l").get_value());
  });
  const std::string origin(40, 'o');
  auto st = b->import_changes(change_b, origin);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->applied.empty());
  ASSERT_EQ(st->pending.size(), 1u);
  EXPECT_EQ(st->pending[0], (IdSpan{1, 1, 2}));
  EXPECT_TRUE(origins.empty());
  EXPECT_EQ(b->get_list("l").len(), 0u);

  st = b->import_changes(change_a, origin);
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->has_pending());
  EXPECT_EQ(st->applied.size(), 2u);
  ASSERT_EQ(origins, std::vector<std::string>{origin});
  EXPECT_EQ(lists[0].debug_string(), R"(["A","B"])");

  // A duplicate changes nothing and emits nothing.
  st = b->import_changes(change_b);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->applied.empty());
  EXPECT_EQ(origins.size(), 1u);
  EXPECT_EQ(b->frontiers(), a->frontiers());
}

TEST(CrdtEvents, ImportCommitsTheOpenTransactionFirst) {
  auto a = Document::create(1);
  ASSERT_TRUE(a->get_map("m").insert("x", 1).has_value());
  a->commit();
  auto b = Document::create(2);
  std::vector<EventTrigger> triggers;
  auto sub = b->subscribe([&](const EventBatch& batch) { triggers.push_back(batch.trigger); });
  ASSERT_TRUE(b->get_map("m").insert("y", 2).has_value());
  ASSERT_TRUE(b->import_changes(a->export_changes({}).value()).has_value());
  EXPECT_FALSE(b->has_uncommitted_ops());
  EXPECT_EQ(triggers, (std::vector<EventTrigger>{EventTrigger::Local, EventTrigger::Import}));
  EXPECT_EQ(b->frontiers().size(), 2u);
  EXPECT_EQ(b->get_deep_value().debug_string(), R"({"m":{"x":1,"y":2}})");
}

TEST(CrdtEvents, ThreadsWriteCommitAndReadAtOnce) {
  auto doc = Document::create(1);
  std::atomic<int> batches{0};
  auto sub = doc->subscribe([&](const EventBatch&) {
    (void)doc->get_deep_value();
    batches.fetch_add(1);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([doc, t] {
      auto list = doc->get_list("l");
      auto text = doc->get_text("t");
      for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(list.push(t * 1000 + i).has_value());
        ASSERT_TRUE(text.insert(0, "x").has_value());
        if (i % 10 == 0) doc->commit();
        (void)list.len();
      }
      doc->commit();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(doc->get_list("l").len(), 800u);
  EXPECT_EQ(doc->get_text("t").len(), 800u);
  EXPECT_GT(batches.load(), 0);
  auto copy = Document::create(2);
  ASSERT_TRUE(copy->import_changes(doc->export_changes({}).value()).has_value());
  EXPECT_EQ(copy->get_deep_value(), doc->get_deep_value());
}

}  // namespace
}  // namespace quarn::crdt
