// State snapshots: the state loads as it is and the history stays encoded
// until something needs it; change-list snapshots of earlier versions still
// import; damaged held-back history fails when read and loses nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "crdt/document.h"
#include "crdt/encoding/blob_meta.h"
#include "crdt/encoding/byte_io.h"
#include "crdt/encoding/change_codec.h"
#include "crdt/encoding/header.h"
#include "crdt/encoding/state_codec.h"
#include "crdt/internal/doc_core.h"
#include "crdt/tests/sample_doc.h"

namespace quarn::crdt {
namespace {

using namespace test;

bool holds_back(const Document& doc) {
  std::lock_guard l(doc.core()->mu);
  return doc.core()->log.holds_back();
}

std::size_t held_back_blobs(const Document& doc) {
  std::lock_guard l(doc.core()->mu);
  return doc.core()->log.held_back_blobs();
}

TEST(StateSnapshot, LoadsTheStateAndReadsHistoryOnlyWhenNeeded) {
  auto a = Document::create(1);
  for (int i = 0; i < 3; ++i) fill(*a, i);
  const Bytes snap = snapshot_of(*a);
  EXPECT_EQ(snap[4], encoding::kStateFormatVersion);

  auto b = Document::create(2);
  auto st = b->import(snap);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_FALSE(st->has_pending());
  ASSERT_EQ(st->applied.size(), 1u);
  EXPECT_EQ(st->applied[0], (IdSpan{1, 0, a->version_vector().get(1)}));
  expect_same(*a, *b);
  EXPECT_TRUE(holds_back(*b));

  // The header reads like any blob's.
  auto meta = encoding::read_blob_meta(snap);
  ASSERT_TRUE(meta.has_value()) << meta.error().message();
  EXPECT_EQ(meta->kind, encoding::BlobKind::kSnapshot);
  EXPECT_EQ(meta->end, a->version_vector());
  EXPECT_EQ(meta->frontiers, a->frontiers());
  EXPECT_EQ(meta->change_count, 3u);

  // Neither a snapshot again (byte-identical), nor updates since a version
  // the loaded history covers, nor new edits read the history.
  EXPECT_EQ(snapshot_of(*b), snap);
  const VersionVector loaded = b->version_vector();
  auto none = b->export_updates(loaded);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(encoding::read_blob_meta(*none)->change_count, 0u);
  fill(*b, 7);
  auto tail = b->export_changes(loaded);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->size(), 1u);
  EXPECT_TRUE(holds_back(*b));

  // Updates since an older version do; what they give equals the source's.
  auto all = b->export_changes(VersionVector());
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_FALSE(holds_back(*b));
  auto source = a->export_changes(VersionVector()).value();
  ASSERT_EQ(all->size(), source.size() + 1);
  for (std::size_t i = 0; i < source.size(); ++i) EXPECT_EQ((*all)[i], source[i]) << i;
  EXPECT_EQ(b->change_span({1, 0}), a->change_span({1, 0}));
  ASSERT_TRUE(a->import(updates_of(*b, a->version_vector())).has_value());
  expect_same(*a, *b);
}

// The change-list form earlier versions wrote (format version 1) imports
// and reloads equal, and is still written on request.
TEST(StateSnapshot, ChangeListSnapshotsOfEarlierVersionsStillImport) {
  // A document with a map key, a text "hi" and a deleted list element, as
  // the library wrote its snapshot before state snapshots existed.
  const Bytes earlier = {
      0x51, 0x43, 0x52, 0x44, 0x01, 0x01, 0x3b, 0xfe, 0x9e, 0xc8, 0x09, 0x01, 0x05, 0x0a, 0x00, 0x01, 0x05,
      0x04, 0x01, 0x04, 0x0f, 0x01, 0x05, 0x01, 0x01, 0x6b, 0x03, 0x00, 0x01, 0x6d, 0x03, 0x01, 0x74, 0x01,
      0x01, 0x6c, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x02, 0x01, 0x04, 0x02, 0x01, 0x00,
      0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x06, 0x01, 0x00, 0x01, 0x01, 0x02, 0x02, 0x08,
      0x01, 0x00, 0x01, 0x02, 0x01, 0x01, 0x01, 0x03, 0x06, 0x01, 0x00, 0x01, 0x02, 0x02, 0x01, 0x02, 0x02,
      0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x02, 0x01, 0x06,
      0x02, 0x01, 0x01, 0x03, 0x00, 0x68, 0x69, 0x06, 0x00, 0x03, 0x02, 0x05, 0x01, 0x78,
  };

  auto expected = Document::create(5);
  ASSERT_TRUE(expected->get_map("m").insert("k", std::int64_t{1}).has_value());
  ASSERT_TRUE(expected->get_text("t").insert(0, "hi").has_value());
  ASSERT_TRUE(expected->get_list("l").push("x").has_value());
  ASSERT_TRUE(expected->get_list("l").remove(0, 1).has_value());
  expected->commit();
  EXPECT_EQ(snapshot_of(*expected, SnapshotKind::History), earlier);

  auto doc = Document::create(6);
  auto st = doc->import(earlier);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  expect_same(*expected, *doc);
  auto reloaded = Document::create(7);
  ASSERT_TRUE(reloaded->import(snapshot_of(*doc)).has_value());
  expect_same(*expected, *reloaded);
}

TEST(StateSnapshot, LoadedReplicasExtendMergeAndExportLikeReplayedOnes) {
  auto a = Document::create(1), b = Document::create(2);
  fill(*a, 0);
  ASSERT_TRUE(b->import(updates_of(*a, {})).has_value());
  fill(*b, 1);
  fill(*a, 2);
  // Both snapshot kinds of a, loaded into empty documents, go on editing and
  // merge with b; a replica that only ever replayed changes must agree.
  for (auto kind : {SnapshotKind::State, SnapshotKind::History}) {
    auto loaded = Document::create(a->peer_id());
    ASSERT_TRUE(loaded->import(snapshot_of(*a, kind)).has_value());
    auto replayed = Document::create(a->peer_id());
    ASSERT_TRUE(replayed->import_changes(a->export_changes({}).value()).has_value());
    for (auto* d : {loaded.get(), replayed.get()}) {
      fill(*d, 3);
      ASSERT_TRUE(d->import(snapshot_of(*b)).has_value());  // a state snapshot merged: its history is read
      ASSERT_TRUE(d->get_text("notes").insert(0, "after merge").has_value());
      d->commit();
    }
    expect_same(*loaded, *replayed);
    EXPECT_EQ(loaded->export_changes({}).value(), replayed->export_changes({}).value());
    // And their exports bring a third replica level, in every form.
    for (const Bytes& bytes : {snapshot_of(*loaded), snapshot_of(*loaded, SnapshotKind::History),
                               updates_of(*loaded, VersionVector())}) {
      auto c = Document::create(9);
      ASSERT_TRUE(c->import(bytes).has_value());
      expect_same(*replayed, *c);
    }
  }
}

// A snapshot's body split into its checked state part and its history blobs,
// and put together again with other blobs.
struct Parts {
  Bytes state;  // envelope and state section
  std::vector<Bytes> blobs;
};

Parts split(const Bytes& snap) {
  encoding::ByteReader r(std::span<const std::uint8_t>(snap).subspan(encoding::kEnvelopeSize));
  (void)r.bytes();
  Parts p;
  p.state.assign(snap.begin(), snap.begin() + static_cast<std::ptrdiff_t>(encoding::kEnvelopeSize + r.offset()));
  auto blobs = encoding::state_history_blobs(std::span<const std::uint8_t>(snap).subspan(encoding::kEnvelopeSize));
  EXPECT_TRUE(blobs.has_value());
  for (auto b : *blobs) p.blobs.emplace_back(b.begin(), b.end());
  return p;
}

Bytes join(const Parts& p) {
  encoding::ByteWriter w;
  w.raw(p.state);
  w.uleb(p.blobs.size());
  for (const auto& b : p.blobs) w.bytes(b);
  return w.take();
}

TEST(StateSnapshot, DamagedHeldBackHistoryFailsWhenFirstReadAndLosesNothing) {
  auto a = Document::create(1);
  for (int i = 0; i < 2; ++i) fill(*a, i);
  const Bytes snap = snapshot_of(*a);
  auto other = Document::create(3);
  fill(*other, 5);
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;
  } cases[] = {
      {"flipped byte", [&] {
         Parts p = split(snap);
         p.blobs[0][p.blobs[0].size() / 2] ^= 0x40;
         return join(p);
       }(), "checksum mismatch"},
      {"another document's history", [&] {
         Parts p = split(snap);
         p.blobs = split(snapshot_of(*other)).blobs;
         return join(p);
       }(), "history does not match the loaded state"},
      {"nested state snapshot", [&] {
         Parts p = split(snap);
         p.blobs = {snap};
         return join(p);
       }(), "nested state snapshot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Document::create(2);
    auto st = b->import(c.bytes);
    ASSERT_TRUE(st.has_value()) << st.error().message();  // the state is sound
    expect_same(*a, *b);
    // Edits after the load and exports that need only them keep working.
    const VersionVector loaded = b->version_vector();
    ASSERT_TRUE(b->get_text("notes").insert(0, "kept").has_value());
    b->commit();
    auto fresh = b->export_updates(loaded);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
    // Whatever needs the history fails with the library's error, every time.
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::vector<std::expected<Bytes, CrdtError>> reads = {
          b->export_updates(VersionVector()), b->export_snapshot(), b->export_snapshot(SnapshotKind::History),
          b->export_peer_range(1, 0, 1)};
      for (const auto& r : reads) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), CrdtError::Kind::Decode);
        EXPECT_TRUE(r.error().message().starts_with("crdt: cannot decode document data: ")) << r.error().message();
        EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
      }
      EXPECT_FALSE(b->change_span({1, 0}).has_value());
      EXPECT_FALSE(b->export_changes({}).has_value());
    }
    // Nothing loaded was lost: a replica of the source takes the new edits.
    auto level = Document::create(4);
    ASSERT_TRUE(level->import(snap).has_value());
    ASSERT_TRUE(level->import(*fresh).has_value());
    expect_same(*b, *level);
    // Merged into a document that holds something, the history is needed at
    // once: the import fails whole.
    auto busy = Document::create(8);
    fill(*busy, 9);
    const Value before = busy->get_deep_value();
    auto merged = busy->import(c.bytes);
    if (std::string(c.name) != "another document's history") {
      ASSERT_FALSE(merged.has_value());
      EXPECT_EQ(busy->get_deep_value(), before);
    }
  }
}

// States no history can produce, written by tampering with a document's
// memory: the reader refuses them whole and the document stays empty.
TEST(StateSnapshot, InconsistentStatesAreRefusedWhole) {
  const auto q = ContainerId::root("q", ContainerType::MovableList);
  struct Case {
    const char* name;
    std::function<void(internal::DocCore&, const ContainerId& child)> tamper;
    const char* error;
  } cases[] = {
      {"child hung elsewhere", [](auto& core, auto& child) { core.containers[child]->parent_key = "elsewhere"; },
       "container value out of place"},
      {"child under two keys",
       [](auto& core, auto&) {
         auto& m = core.containers[ContainerId::root("m", ContainerType::Map)]->map;
         m["twin"] = m["child"];
       },
       "container value out of place"},
      {"visible slot without its element", [&](auto& core, auto&) { core.containers[q]->elems.clear(); },
       "visible slot without its element"},
      {"runs beyond the version", [](auto& core, auto&) { core.vv.set(1, 1); }, "outside the version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Document::create(1);
    auto child = a->get_map("m").insert_container("child", ContainerType::Map);
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(a->get_map(*child).insert("k", 1).has_value());
    ASSERT_TRUE(a->get_movable_list(q).push("a").has_value());
    ASSERT_TRUE(a->get_text("t").insert(0, "hi").has_value());
    a->commit();
    {
      std::lock_guard l(a->core()->mu);
      c.tamper(*a->core(), *child);
    }
    auto b = Document::create(2);
    auto st = b->import(snapshot_of(*a));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().kind(), CrdtError::Kind::Decode);
    EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    EXPECT_TRUE(b->version_vector().empty());
    EXPECT_EQ(b->get_deep_value(), Value(Value::Map{}));
  }
}

TEST(StateSnapshot, LoadingReportsTheWholeContentToSubscribers) {
  auto a = Document::create(1);
  fill(*a, 0);
  auto b = Document::create(2);
  std::vector<EventBatch> batches;
  auto sub = b->subscribe([&](const EventBatch& batch) { batches.push_back(batch); });
  ASSERT_TRUE(b->import(snapshot_of(*a), "load").has_value());
  ASSERT_EQ(batches.size(), 1u);
  const EventBatch& batch = batches[0];
  EXPECT_EQ(batch.trigger, EventTrigger::Import);
  EXPECT_EQ(batch.origin, "load");
  EXPECT_TRUE(batch.from.empty());
  EXPECT_EQ(batch.to, a->frontiers());
  // Roots first, each child after its parent, every path complete.
  ASSERT_FALSE(batch.diffs.empty());
  std::vector<ContainerId> seen;
  for (const auto& d : batch.diffs) {
    ASSERT_FALSE(d.path.empty());
    EXPECT_EQ(d.path.back().container, d.target);
    if (d.path.size() > 1) {
      const ContainerId& parent = d.path[d.path.size() - 2].container;
      EXPECT_NE(std::find(seen.begin(), seen.end(), parent), seen.end()) << d.target.to_string();
    }
    seen.push_back(d.target);
  }
  const auto messages = ContainerId::root("messages", ContainerType::List);
  auto it = std::find_if(batch.diffs.begin(), batch.diffs.end(), [&](auto& d) { return d.target == messages; });
  ASSERT_NE(it, batch.diffs.end());
  ASSERT_EQ(it->list_edits.size(), 1u);
  EXPECT_EQ(Value(it->list_edits[0].inserted), b->get_list("messages").get_value());
}

TEST(StateSnapshot, UncommittedWritesStayOutOfSnapshots) {
  auto a = Document::create(1);
  fill(*a, 0);
  const Value committed = a->get_deep_value();
  ASSERT_TRUE(a->get_map("meta").insert("open", true).has_value());
  for (auto kind : {SnapshotKind::State, SnapshotKind::History}) {
    auto b = Document::create(2);
    ASSERT_TRUE(b->import(snapshot_of(*a, kind)).has_value());
    EXPECT_EQ(b->get_deep_value(), committed);
  }
  a->commit();
  auto c = Document::create(3);
  ASSERT_TRUE(c->import(snapshot_of(*a)).has_value());
  expect_same(*a, *c);
}

// A chat saved after every few edits and loaded again each time keeps a
// whole history in a bounded number of blobs.
TEST(StateSnapshot, RepeatedLoadEditSaveKeepsTheHistoryWhole) {
  auto replayed = Document::create(1);
  Bytes saved = snapshot_of(*replayed);
  for (int round = 0; round < 20; ++round) {
    auto doc = Document::create(1);
    ASSERT_TRUE(doc->import(saved).has_value()) << round;
    EXPECT_LE(held_back_blobs(*doc), 8u);
    fill(*doc, round);
    fill(*replayed, round);
    saved = snapshot_of(*doc);
  }
  auto last = Document::create(2);
  ASSERT_TRUE(last->import(saved).has_value());
  expect_same(*replayed, *last);
  EXPECT_EQ(last->export_changes({}).value(), replayed->export_changes({}).value());
}

}  // namespace
}  // namespace quarn::crdt
