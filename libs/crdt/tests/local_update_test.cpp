// Local-update subscriptions, one peer's counter-range export and change spans.
#include <gtest/gtest.h>

#include <vector>

#include "crdt/document.h"
#include "crdt/encoding/blob_meta.h"

namespace quarn::crdt {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(CrdtLocalUpdate, EachLocalCommitHandsOverItsOwnUpdateAndImportsAreNotReported) {
  auto doc = Document::create(7);
  std::vector<Bytes> seen;
  int events = 0;
  auto ev = doc->subscribe([&](const EventBatch& b) {
    if (b.trigger != EventTrigger::Local) return;
    // The update of a commit reaches its subscriber before the change event.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(events + 1));
    ++events;
  });
  auto sub = doc->subscribe_local_update([&](std::span<const std::uint8_t> b) {
    seen.emplace_back(b.begin(), b.end());
    return true;
  });
  auto text = doc->get_text("t");
  ASSERT_TRUE(text.insert(0, "abc").has_value());
  doc->commit();
  ASSERT_TRUE(text.insert(3, "de").has_value());
  doc->commit();
  doc->commit();  // empty: nothing
  ASSERT_EQ(seen.size(), 2u);

  auto first = encoding::read_blob_meta(seen[0]);
  auto second = encoding::read_blob_meta(seen[1]);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->start.get(7), 0);
  EXPECT_EQ(first->end.get(7), 3);
  EXPECT_EQ(second->start.get(7), 3);
  EXPECT_EQ(second->end.get(7), 5);

  // Replaying both updates rebuilds the document.
  auto other = Document::create(8);
  for (const auto& b : seen) ASSERT_TRUE(other->import(b).has_value());
  EXPECT_EQ(other->get_deep_value(), doc->get_deep_value());

  // A remote import is not a local update; the open transaction an import
  // commits first is.
  auto remote = Document::create(9);
  ASSERT_TRUE(remote->get_map("m").insert("k", Value("v")).has_value());
  remote->commit();
  ASSERT_TRUE(doc->get_map("n").insert("x", Value(1)).has_value());
  ASSERT_TRUE(doc->import(*remote->export_snapshot()).has_value());
  EXPECT_EQ(seen.size(), 3u);

  // Answering false ends the subscription; dropping it too.
  int once_calls = 0;
  auto once = doc->subscribe_local_update([&](std::span<const std::uint8_t>) {
    ++once_calls;
    return false;
  });
  ASSERT_TRUE(text.insert(0, "z").has_value());
  doc->commit();
  ev.unsubscribe();
  sub.unsubscribe();
  ASSERT_TRUE(text.insert(0, "y").has_value());
  doc->commit();
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(once_calls, 1);
}

TEST(CrdtLocalUpdate, PeerRangeExportTakesTheChangesOverlappingTheRange) {
  auto doc = Document::create(5);
  auto text = doc->get_text("t");
  // Changes of counters [0,4), [4,10), [10,16).
  ASSERT_TRUE(text.insert(0, "aaaa").has_value());
  doc->commit();
  ASSERT_TRUE(text.insert(4, "bbbbbb").has_value());
  doc->commit();
  ASSERT_TRUE(text.insert(10, "cccccc").has_value());
  doc->commit();

  struct Case {
    Counter start, end;
    Counter meta_start, meta_end;  // 0,0: empty export
  };
  for (const Case& c : {Case{12, 16, 10, 16}, Case{0, 4, 0, 4}, Case{3, 5, 0, 10}, Case{16, 20, 0, 0},
                        Case{5, 5, 0, 0}}) {
    SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
    auto bytes = doc->export_peer_range(5, c.start, c.end);
    ASSERT_TRUE(bytes.has_value());
    auto meta = encoding::read_blob_meta(*bytes);
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->start.get(5), c.meta_start);
    EXPECT_EQ(meta->end.get(5), c.meta_end);
  }
  auto none = doc->export_peer_range(99, 0, 10);
  ASSERT_TRUE(none && encoding::read_blob_meta(*none));
  EXPECT_EQ(encoding::read_blob_meta(*none)->change_count, 0u);

  EXPECT_EQ(doc->change_span({5, 6}), (IdSpan{5, 4, 10}));
  EXPECT_EQ(doc->change_span({5, 0}), (IdSpan{5, 0, 4}));
  EXPECT_FALSE(doc->change_span({5, 16}).has_value());
  EXPECT_FALSE(doc->change_span({6, 0}).has_value());
}

}  // namespace
}  // namespace quarn::crdt
