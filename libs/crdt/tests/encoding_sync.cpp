// Snapshots, updates and their import between replicas: convergence, pending
// changes, origins, blob headers, error texts and the state rebuild.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/json/parse.h"
#include "crdt/document.h"
#include "crdt/encoding/blob_meta.h"
#include "crdt/encoding/byte_io.h"
#include "crdt/encoding/header.h"
#include "crdt/encoding/change_codec.h"
#include "crdt/encoding/state_copy.h"
#include "crdt/internal/change.h"
#include "crdt/internal/doc_core.h"
#include "crdt/tests/sample_doc.h"

namespace quarn::crdt {
namespace {

using test::Bytes;
using test::expect_same;
using test::fill;
using test::snapshot_of;
using test::updates_of;

TEST(EncodingSync, SnapshotIntoEmptyDocumentGivesEqualState) {
  auto a = Document::create(1);
  for (int i = 0; i < 3; ++i) fill(*a, i);
  const Bytes snap = snapshot_of(*a);

  auto b = Document::create(2);
  auto status = b->import(snap);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_FALSE(status->has_pending());
  EXPECT_FALSE(status->applied.empty());
  expect_same(*a, *b);

  // The snapshot's own header names the version it holds.
  auto meta = encoding::read_blob_meta(snap);
  ASSERT_TRUE(meta.has_value()) << meta.error().message();
  EXPECT_EQ(meta->kind, encoding::BlobKind::kSnapshot);
  EXPECT_EQ(meta->end, a->version_vector());
  EXPECT_EQ(meta->frontiers, a->frontiers());

  // A snapshot of the copy is byte-identical: the encoding is deterministic.
  EXPECT_EQ(snapshot_of(*b), snap);
  // Importing it again applies nothing.
  auto again = b->import(snap);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->applied.empty());
  expect_same(*a, *b);
}

TEST(EncodingSync, SnapshotsMergeIntoDivergedDocuments) {
  auto a = Document::create(10);
  fill(*a, 0);
  auto b = Document::create(20);
  ASSERT_TRUE(b->import(snapshot_of(*a)).has_value());
  fill(*a, 1);
  fill(*b, 2);
  ASSERT_TRUE(b->get_text("notes").insert(0, "from b").has_value());
  b->commit();
  const Bytes sa = snapshot_of(*a);
  const Bytes sb = snapshot_of(*b);
  ASSERT_TRUE(a->import(sb).has_value());
  ASSERT_TRUE(b->import(sa).has_value());
  expect_same(*a, *b);
  EXPECT_EQ(a->get_text("notes").to_string(), "from b");
}

TEST(EncodingSync, UpdatesSinceAnyVersionBringALaggingReplicaLevel) {
  auto a = Document::create(1);
  auto b = Document::create(2);
  std::vector<VersionVector> versions = {VersionVector()};
  for (int round = 0; round < 6; ++round) {
    fill(round % 2 == 0 ? *a : *b, round);
    // Exchange every other round so histories interleave and fork.
    if (round % 2 == 1) {
      ASSERT_TRUE(a->import(updates_of(*b, a->version_vector())).has_value());
      ASSERT_TRUE(b->import(updates_of(*a, b->version_vector())).has_value());
    }
    versions.push_back(a->version_vector());
  }
  ASSERT_TRUE(a->import(updates_of(*b, a->version_vector())).has_value());
  for (std::size_t i = 0; i < versions.size(); ++i) {
    // A replica that holds exactly version i of a...
    auto lag = Document::create(100 + i);
    auto base = a->export_changes(VersionVector()).value();
    std::vector<internal::Change> prefix;
    for (auto& c : base) {
      if (versions[i].includes(c.last_id())) prefix.push_back(c);
    }
    ASSERT_TRUE(lag->import_changes(prefix).has_value());
    ASSERT_EQ(lag->version_vector(), versions[i]) << i;
    // ...catches up with the updates since its own version.
    const Bytes u = updates_of(*a, lag->version_vector());
    auto meta = encoding::read_blob_meta(u);
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->kind, encoding::BlobKind::kUpdates);
    auto st = lag->import(u);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_FALSE(st->has_pending());
    expect_same(*a, *lag);
  }
}

TEST(EncodingSync, UpdateBeforeItsDependencyStaysPendingThenApplies) {
  auto a = Document::create(7);
  ASSERT_TRUE(a->get_text("t").insert(0, "first ").has_value());
  a->commit();
  const VersionVector after_a = a->version_vector();
  const Bytes update_a = updates_of(*a, VersionVector());
  ASSERT_TRUE(a->get_text("t").insert(6, "second").has_value());
  a->commit();
  const Bytes update_b = updates_of(*a, after_a);

  auto meta_b = encoding::read_blob_meta(update_b);
  ASSERT_TRUE(meta_b.has_value());
  EXPECT_EQ(meta_b->start, after_a);
  EXPECT_EQ(meta_b->end, a->version_vector());

  auto c = Document::create(8);
  std::vector<std::string> seen;
  auto sub = c->subscribe([&](const EventBatch& batch) {
    for (const auto& d : batch.diffs) {
      for (const auto& e : d.text_edits) seen.push_back(e.inserted);
    }
  });
  auto st_b = c->import(update_b);
  ASSERT_TRUE(st_b.has_value()) << st_b.error().message();
  EXPECT_TRUE(st_b->has_pending());
  EXPECT_TRUE(st_b->applied.empty());
  EXPECT_EQ(c->get_text("t").to_string(), "");
  EXPECT_TRUE(seen.empty());

  auto st_a = c->import(update_a);
  ASSERT_TRUE(st_a.has_value()) << st_a.error().message();
  EXPECT_FALSE(st_a->has_pending());
  std::int64_t applied = 0;
  for (const auto& s : st_a->applied) applied += s.end - s.start;
  EXPECT_EQ(applied, a->version_vector().get(7));
  EXPECT_EQ(c->get_text("t").to_string(), "first second");
  std::string all;
  for (const auto& s : seen) all += s;
  EXPECT_NE(all.find("first "), std::string::npos);
  EXPECT_NE(all.find("second"), std::string::npos);
  expect_same(*a, *c);
}

TEST(EncodingSync, ImportOriginReachesSubscribersUnchanged) {
  auto a = Document::create(1);
  ASSERT_TRUE(a->get_map("meta").insert("k", "v").has_value());
  a->commit();
  auto b = Document::create(2);
  std::vector<std::pair<EventTrigger, std::string>> batches;
  auto sub = b->subscribe([&](const EventBatch& batch) { batches.emplace_back(batch.trigger, batch.origin); });
  const std::string origin(40, 'o');
  ASSERT_TRUE(b->import(snapshot_of(*a), origin).has_value());
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].first, EventTrigger::Import);
  EXPECT_EQ(batches[0].second, origin);
}

// Damage a state snapshot's history blobs show only when they are read:
// see the state snapshot tests.
TEST(EncodingSync, DamagedBytesFailWithTheLibraryPrefixAndChangeNothing) {
  auto a = Document::create(1);
  fill(*a, 0);
  auto b = Document::create(2);
  ASSERT_TRUE(b->get_map("meta").insert("own", 1).has_value());
  b->commit();
  const Value before = b->get_deep_value();

  std::vector<Bytes> bad = {{}, {'n', 'o', 't', ' ', 'a', ' ', 'd', 'o', 'c'}};
  for (auto kind : {SnapshotKind::History, SnapshotKind::State}) {
    const Bytes snap = snapshot_of(*a, kind);
    // The middle of the checked part: the whole body, or the state section.
    std::size_t checked = snap.size();
    if (kind == SnapshotKind::State) {
      encoding::ByteReader r(std::span<const std::uint8_t>(snap).subspan(encoding::kEnvelopeSize));
      (void)r.bytes();
      checked = encoding::kEnvelopeSize + r.offset();
    }
    bad.emplace_back(snap.begin(), snap.begin() + static_cast<std::ptrdiff_t>(snap.size() / 2));
    bad.push_back(snap);
    bad.back()[(encoding::kEnvelopeSize + checked) / 2] ^= 0x55;
  }
  for (const auto& bytes : bad) {
    auto st = b->import(bytes);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().kind(), CrdtError::Kind::Decode);
    EXPECT_EQ(st.error().message().rfind("crdt: ", 0), 0u) << st.error().message();
    auto meta = encoding::read_blob_meta(bytes);
    EXPECT_FALSE(meta.has_value());
  }
  EXPECT_EQ(b->get_deep_value(), before);
}

TEST(EncodingSync, EveryOperationKindRoundTripsThroughTheCodec) {
  auto a = Document::create(0xFFFFFFFFFFFFFFF1ull);
  for (int i = 0; i < 2; ++i) fill(*a, i);
  auto b = Document::create(5);
  ASSERT_TRUE(b->import(snapshot_of(*a)).has_value());
  fill(*b, 9);
  ASSERT_TRUE(a->import(updates_of(*b, a->version_vector())).has_value());
  const auto changes = a->export_changes(VersionVector()).value();
  const auto blob = encoding::encode_blob(encoding::BlobKind::kUpdates, changes, {}, {}).value();
  auto decoded = encoding::decode_blob(blob);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  ASSERT_EQ(decoded->changes.size(), changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) EXPECT_EQ(decoded->changes[i], changes[i]) << i;
  EXPECT_EQ(decoded->meta.change_count, changes.size());
}

TEST(EncodingSync, BulkTextAndValuesAreStoredDeflated) {
  auto a = Document::create(1);
  std::string prose;
  for (int i = 0; prose.size() < 20000; ++i) prose += "word" + std::to_string(i % 97) + " ";
  ASSERT_TRUE(a->get_text("t").insert(0, prose).has_value());
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(a->get_list("l").push("item " + std::to_string(i % 13)).has_value());
  a->commit();
  const Bytes snap = snapshot_of(*a);
  EXPECT_LT(snap.size(), prose.size() / 2);
  auto b = Document::create(2);
  ASSERT_TRUE(b->import(snap).has_value());
  expect_same(*a, *b);
}

Value nested(int depth) {
  Value v("leaf");
  for (int i = 0; i < depth; ++i) v = i % 2 ? Value(Value::List{v}) : Value(Value::Map{{"k", v}});
  return v;
}

// A document stores plain values as deep as the JSON reader reads and no
// deeper: a deeper write is refused at insert, so exports keep working.
TEST(EncodingSync, DeepPlainValuesTravelUpToTheLimitAndAreRefusedBeyond) {
  auto a = Document::create(1);
  auto m = a->get_map("m");
  auto l = a->get_list("l");
  auto q = a->get_movable_list("q");
  ASSERT_TRUE(m.insert("deep", nested(json::kMaxDepth)).has_value());
  ASSERT_TRUE(l.push(nested(json::kMaxDepth)).has_value());
  ASSERT_TRUE(q.push(1).has_value());
  a->commit();
  auto b = Document::create(2);
  ASSERT_TRUE(b->import(snapshot_of(*a)).has_value());
  expect_same(*a, *b);

  // One level more, and a value 200,000 levels deep built in code (far past
  // what recursion survives): refused with the same sentence, checked,
  // compared and destroyed without recursion.
  for (int depth : {json::kMaxDepth + 1, 200000}) {
    SCOPED_TRACE(depth);
    const Value deep = nested(depth);
    const std::string sentence =
        "crdt: a value nested deeper than " + std::to_string(json::kMaxDepth) + " levels cannot be stored";
    for (const auto& r : {m.insert("too deep", deep), l.push(deep), q.set(0, deep)}) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), CrdtError::Kind::InvalidArgument);
      EXPECT_EQ(r.error().message(), sentence);
    }
    EXPECT_TRUE(deep == nested(depth));
    EXPECT_FALSE(deep == nested(depth - 1));
    EXPECT_NE(deep.debug_string().find("..."), std::string::npos);
  }
  a->commit();
  ASSERT_TRUE(a->export_snapshot().has_value());
  ASSERT_TRUE(a->export_updates(VersionVector()).has_value());
}

// Long histories of tiny commits run-length code into a few hundred bytes;
// the reader must take them back however far they expand. These counts are
// the first that failed when the reader bounded its output by the input size.
TEST(EncodingSync, LongHistoriesOfTinyCommitsReloadEqual) {
  {
    auto a = Document::create(1);
    auto text = a->get_text("text");
    for (int i = 0; i < 66422; ++i) {
      ASSERT_TRUE(text.insert(text.len(), "x").has_value());
      a->commit();
    }
    for (auto kind : {SnapshotKind::State, SnapshotKind::History}) {
      const Bytes snap = snapshot_of(*a, kind);
      EXPECT_LT(snap.size(), 4096u);
      auto b = Document::create(2);
      auto status = b->import(snap);
      ASSERT_TRUE(status.has_value()) << status.error().message();
      expect_same(*a, *b);
      EXPECT_EQ(snapshot_of(*b, kind), snap);
    }
  }
  {
    auto a = Document::create(1);
    auto map = a->get_map("m");
    for (int i = 0; i < 70000; ++i) {
      ASSERT_TRUE(map.insert("flag", i % 2 == 0).has_value());
      a->commit();
    }
    for (auto kind : {SnapshotKind::State, SnapshotKind::History}) {
      auto b = Document::create(2);
      auto status = b->import(snapshot_of(*a, kind));
      ASSERT_TRUE(status.has_value()) << status.error().message();
      expect_same(*a, *b);
    }
    // The same history as one update blob since nothing.
    auto c = Document::create(3);
    ASSERT_TRUE(c->import(updates_of(*a, VersionVector())).has_value());
    expect_same(*a, *c);
  }
}

// A million one-character commits: the snapshot's history decodes within a
// stated memory budget of 320 bytes per change (the decoder's own accounting
// of what it builds) and both snapshot kinds reload equal.
TEST(EncodingSync, AMillionTinyCommitsExportAndReloadWithinBudget) {
#ifdef QUARN_SANITIZE
  GTEST_SKIP() << "a million commits take minutes under the sanitizers; the optimised build runs this";
#endif
  constexpr int kCommits = 1000000;
  auto a = Document::create(1);
  auto text = a->get_text("text");
  for (int i = 0; i < kCommits; ++i) {
    ASSERT_TRUE(text.insert(static_cast<std::size_t>(i % 7 == 0 ? 0 : i), i % 3 == 0 ? "a" : "b").has_value());
    a->commit();
  }
  const Bytes snap = snapshot_of(*a);
  constexpr std::uint64_t kBudget = std::uint64_t{320} * kCommits;
  auto decoded = encoding::decode_blob(snap, kBudget);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(decoded->changes.size(), static_cast<std::size_t>(kCommits));
  auto b = Document::create(2);
  auto status = b->import(snap);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  expect_same(*a, *b);
  auto c = Document::create(3);
  status = c->import(snapshot_of(*a, SnapshotKind::History));
  ASSERT_TRUE(status.has_value()) << status.error().message();
  expect_same(*a, *c);
  // Every replica holds the history in at most 64 bytes per change: b, which
  // loaded the state, holds it still encoded until the export below reads it.
  ASSERT_TRUE(b->export_updates(VersionVector()).has_value());
  for (const auto* doc : {a.get(), b.get(), c.get()}) {
    std::lock_guard l(doc->core()->mu);
    EXPECT_EQ(doc->core()->log.size(), static_cast<std::size_t>(kCommits));
    EXPECT_LE(doc->core()->log.memory_bytes(), std::size_t{64} * kCommits);
  }
  // Nothing short of the history fits a much smaller budget.
  EXPECT_FALSE(encoding::decode_blob(snap, kBudget / 4).has_value());
}

TEST(EncodingSync, StateCopyGivesEqualValueWithFreshHistory) {
  auto a = Document::create(1);
  for (int i = 0; i < 3; ++i) fill(*a, i);
  ASSERT_TRUE(a->get_text("notes").insert(0, "kept").has_value());
  // Roots that were written but are empty now.
  ASSERT_TRUE(a->get_map("emptied").insert("x", 1).has_value());
  ASSERT_TRUE(a->get_map("emptied").remove("x").has_value());
  ASSERT_TRUE(a->get_text("blank").insert(0, "y").has_value());
  ASSERT_TRUE(a->get_text("blank").remove(0, 1).has_value());
  a->commit();
  auto copy = encoding::copy_current_state(*a, 77);
  ASSERT_TRUE(copy.has_value()) << copy.error().message();
  EXPECT_EQ((*copy)->get_deep_value(), a->get_deep_value());
  // Only the new peer's operations, none of the source's history.
  const VersionVector vv = (*copy)->version_vector();
  const auto& entries = vv.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, 77u);
  EXPECT_FALSE((*copy)->has_uncommitted_ops());
  // The container kinds survive: the queue is still a movable list.
  EXPECT_TRUE((*copy)->has_container(ContainerId::root("queue", ContainerType::MovableList)));
  EXPECT_TRUE((*copy)->get_movable_list("queue").move(0, 1).has_value());
  (*copy)->commit();
  // And the copy travels like any document.
  auto c = Document::create(3);
  ASSERT_TRUE(c->import(snapshot_of(**copy)).has_value());
  expect_same(**copy, *c);
}

}  // namespace
}  // namespace quarn::crdt
