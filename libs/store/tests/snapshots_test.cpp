// Snapshots, delta appends against the base in force, the merge at load and
// the parking of deltas it cannot take.
#include <gtest/gtest.h>

#include "crdt/document.h"
#include "test_support.h"

namespace quarn::store {
namespace {

using testing::bytes_of;
using testing::count;
using testing::exec;
using testing::open_store;
using testing::side;
using testing::TempDir;

// A text document that hands out its snapshot and the update of each edit.
struct Writer {
  std::shared_ptr<crdt::Document> doc = crdt::Document::create();
  crdt::VersionVector seen;

  Bytes snapshot() {
    seen = doc->version_vector();
    return *doc->export_snapshot();
  }
  Bytes edit(std::string_view text) {
    auto t = doc->get_text("t");
    EXPECT_TRUE(t.insert(t.to_string().size(), text).has_value());
    doc->commit();
    auto update = *doc->export_updates(seen);
    seen = doc->version_vector();
    return update;
  }
};

std::string doc_text_of(const Bytes& snapshot) {
  auto d = crdt::Document::create();
  EXPECT_TRUE(d->import(snapshot).has_value());
  return d->get_text("t").to_string();
}

TEST(Snapshots, SaveThreeDeltasLoadMergesWithTheThirdCursor) {
  TempDir dir;
  Writer w;
  (void)w.edit("base");
  auto store = open_store(dir.db());
  const auto token = *store->save_base_snapshot("c", w.snapshot(), 7, 2);
  std::uint64_t sum = 0;
  for (int i = 1; i <= 3; ++i) {
    const Bytes d = w.edit("+" + std::to_string(i));
    sum += d.size();
    ASSERT_TRUE(*store->append_snapshot_delta("c", token, d, 10 + i));
  }
  EXPECT_EQ(*store->snapshot_delta_stats("c"), (std::pair<std::uint64_t, std::uint64_t>{3, sum}));
  auto db = side(dir.db());
  EXPECT_EQ(count(db, "SELECT group_concat(seq) = '1,2,3' FROM (SELECT seq FROM snapshot_deltas ORDER BY ordinal)"), 1);
  auto loaded = *store->load_snapshot_with_cursor("c");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(doc_text_of(loaded->bytes), "base+1+2+3");
  EXPECT_EQ(loaded->cursor, 13u);
  EXPECT_EQ(loaded->epoch, 2u);
  EXPECT_EQ(store->merge_count(), 1u);
  // The save's token is in force: the load registered nothing to adopt.
  EXPECT_EQ(store->adopt_loaded_base("c"), std::nullopt);
  EXPECT_EQ(*store->snapshot_cursor("c"), 13u);
  EXPECT_TRUE(*store->snapshot_cursor_verified("c"));
  EXPECT_EQ(*store->snapshot_epoch("c"), 2u);

  // After a second save the first token appends nothing.
  const auto second = *store->save_snapshot("c", w.snapshot());
  EXPECT_NE(second, token);
  EXPECT_FALSE(*store->append_snapshot_delta("c", token, w.edit("x"), 20));
  EXPECT_EQ(store->snapshot_delta_stats("c")->first, 0u);
  EXPECT_TRUE(*store->append_snapshot_delta("c", second, w.edit("y"), 21));
  // save_snapshot keeps cursor, epoch and the verified flag.
  EXPECT_TRUE(*store->snapshot_cursor_verified("c"));
  ASSERT_TRUE(store->save_snapshot_with_cursor("c", w.snapshot(), 0, 2).has_value());
  EXPECT_FALSE(*store->snapshot_cursor_verified("c"));
}

TEST(Snapshots, SequenceGapLoadsTheCleanRunAndParksTheRest) {
  TempDir dir;
  Writer w;
  (void)w.edit("b");
  auto store = open_store(dir.db());
  const auto token = *store->save_snapshot("c", w.snapshot());
  std::vector<Bytes> deltas;
  for (int i = 1; i <= 3; ++i) {
    deltas.push_back(w.edit(std::to_string(i)));
    ASSERT_TRUE(*store->append_snapshot_delta("c", token, deltas.back(), i));
  }
  {
    auto db = side(dir.db());
    exec(db, "UPDATE snapshot_deltas SET seq=4 WHERE seq=3");
  }
  testing::CapturedLog log;
  auto loaded = *store->load_snapshot_with_cursor("c");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(doc_text_of(loaded->bytes), "b12");
  EXPECT_EQ(loaded->cursor, 2u);
  auto stop = log.with("snapshot deltas stop early; loading the clean run");
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0], "snapshot deltas stop early; loading the clean run doc=c applied=2 at=2 kind=Gap deltas=3");
  EXPECT_EQ(log.with("snapshot deltas after a gap moved to the parked inbox doc=c rows=1 kind=Gap").size(), 1u);
  EXPECT_EQ(store->pending_chat_inbox("c#parked")->first, (std::vector<Bytes>{deltas[2]}));
  EXPECT_EQ(store->snapshot_delta_stats("c")->first, 2u);
  // The next load starts clean.
  EXPECT_EQ(doc_text_of(**store->load_snapshot("c")), "b12");
  EXPECT_EQ(log.with("snapshot deltas stop early").size(), 1u);
}

TEST(Snapshots, UndecodableFirstDeltaIsParkedWithTheRest) {
  TempDir dir;
  Writer w;
  (void)w.edit("b");
  auto store = open_store(dir.db());
  const auto token = *store->save_snapshot_base("c", w.snapshot());
  ASSERT_TRUE(store->save_snapshot_with_cursor("c", w.snapshot(), 5, 2).has_value());
  const auto t2 = *store->save_base_snapshot("c", w.snapshot(), 5, 2);
  EXPECT_NE(token, t2);
  const Bytes junk = bytes_of("not an update");
  const Bytes good = w.edit("z");
  ASSERT_TRUE(*store->append_snapshot_delta("c", t2, junk, 6));
  ASSERT_TRUE(*store->append_snapshot_delta("c", t2, good, 7));
  testing::CapturedLog log;
  auto loaded = *store->load_snapshot_with_cursor("c");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(doc_text_of(loaded->bytes), "b");
  EXPECT_EQ(loaded->cursor, 5u);
  EXPECT_EQ(log.with("a snapshot delta did not decode doc=c").size(), 1u);
  EXPECT_EQ(log.with("snapshot deltas after a gap moved to the parked inbox doc=c rows=2 kind=Undecodable").size(), 1u);
  // The delta this version can't read is kept, not lost.
  EXPECT_EQ(store->pending_chat_inbox("c#parked")->first, (std::vector<Bytes>{junk, good}));
  EXPECT_EQ(store->snapshot_delta_stats("c")->first, 0u);
}

TEST(Snapshots, LegacySeqZeroStopsAsGapAndUndecodableBaseKeepsDeltas) {
  TempDir dir;
  Writer w;
  (void)w.edit("b");
  auto store = open_store(dir.db());
  const auto token = *store->save_snapshot("c", w.snapshot());
  ASSERT_TRUE(*store->append_snapshot_delta("c", token, w.edit("1"), 1));
  auto db = side(dir.db());
  exec(db, "UPDATE snapshot_deltas SET seq=0, base_saved_at=0");
  auto loaded = *store->load_snapshot("c");
  EXPECT_EQ(doc_text_of(*loaded), "b");
  EXPECT_EQ(store->pending_chat_inbox("c#parked")->first.size(), 1u);

  const auto t2 = *store->save_snapshot("bad", bytes_of("not a snapshot"));
  ASSERT_TRUE(*store->append_snapshot_delta("bad", t2, w.edit("2"), 1));
  testing::CapturedLog log;
  EXPECT_EQ(**store->load_snapshot("bad"), bytes_of("not a snapshot"));
  EXPECT_EQ(log.with("snapshot base did not decode for its deltas; loading it alone doc=bad").size(), 1u);
  EXPECT_EQ(store->snapshot_delta_stats("bad")->first, 1u);
}

TEST(Snapshots, LoadWithoutTokenRegistersABaseAdoptedOnce) {
  TempDir dir;
  Writer w;
  (void)w.edit("hello");
  const Bytes snap = w.snapshot();
  {
    auto store = open_store(dir.db());
    const auto token = *store->save_base_snapshot("c", snap, 3, 2);
    ASSERT_TRUE(*store->append_snapshot_delta("c", token, w.edit("!"), 4));
  }
  auto store = open_store(dir.db());
  auto loaded = *store->load_snapshot_with_cursor("c");
  ASSERT_TRUE(loaded);
  auto base = store->adopt_loaded_base("c");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->delta_count, 1u);
  EXPECT_EQ(base->base_bytes, snap.size());
  EXPECT_EQ(base->epoch, 2u);
  EXPECT_EQ(base->version, w.doc->version_vector());
  EXPECT_EQ(store->adopt_loaded_base("c"), std::nullopt);
  // The adopted token appends.
  EXPECT_TRUE(*store->append_snapshot_delta("c", base->token, w.edit("?"), 5));
  EXPECT_EQ(doc_text_of(**store->load_snapshot("c")), "hello!?");

  // A save between load and adoption leaves nothing to adopt.
  (void)*store->load_snapshot("d");
  ASSERT_TRUE(store->save_snapshot("e", snap).has_value());
  auto other = open_store(dir.db());
  ASSERT_TRUE(other->load_snapshot("e")->has_value());
  ASSERT_TRUE(other->save_snapshot("e", snap).has_value());
  EXPECT_EQ(other->adopt_loaded_base("e"), std::nullopt);
}

TEST(Snapshots, AppendsRefusedWithoutSnapshotOrAfterStop) {
  TempDir dir;
  Writer w;
  auto store = open_store(dir.db());
  const auto token = *store->save_snapshot("c", w.snapshot());
  auto db = side(dir.db());
  exec(db, "DELETE FROM snapshots WHERE doc_id='c'");
  EXPECT_FALSE(*store->append_snapshot_delta("c", token, w.edit("a"), 1));
  EXPECT_FALSE(*store->append_snapshot_delta("c", token + 100, w.edit("a"), 1));
  const auto t2 = *store->save_snapshot("c", w.snapshot());
  const auto row_token = *store->save_snapshot_base("r", bytes_of("rows"));
  store->stop_deltas();
  EXPECT_FALSE(*store->append_snapshot_delta("c", t2, w.edit("b"), 1));
  EXPECT_FALSE(*store->append_row_delta("r", row_token, bytes_of("x")));
  EXPECT_EQ(count(db, "SELECT count(*) FROM snapshot_deltas") + count(db, "SELECT count(*) FROM row_deltas"), 0);
  EXPECT_EQ(*store->snapshot_epoch("none"), 0u);
  EXPECT_EQ(*store->snapshot_cursor("none"), 0u);
  EXPECT_FALSE(*store->snapshot_cursor_verified("none"));
  EXPECT_EQ(*store->load_snapshot("none"), std::nullopt);
}

TEST(RowDeltas, CleanRunAndStrayRows) {
  TempDir dir;
  auto store = open_store(dir.db());
  EXPECT_EQ(*store->load_row_deltas("registry1"), std::nullopt);
  const auto token = *store->save_snapshot_base("registry1", bytes_of("base"));
  for (int i = 1; i <= 6; ++i) ASSERT_TRUE(*store->append_row_delta("registry1", token, bytes_of(std::to_string(i))));
  auto db = side(dir.db());
  exec(db, "DELETE FROM row_deltas WHERE seq=4");
  auto rows = **store->load_row_deltas("registry1");
  EXPECT_EQ(rows.snapshot, bytes_of("base"));
  EXPECT_EQ(rows.clean, (std::vector<Bytes>{bytes_of("1"), bytes_of("2"), bytes_of("3")}));
  EXPECT_EQ(rows.stray, (std::vector<Bytes>{bytes_of("5"), bytes_of("6")}));
  exec(db, "DELETE FROM row_deltas WHERE seq IN (1, 5, 6)");
  rows = **store->load_row_deltas("registry1");
  EXPECT_TRUE(rows.clean.empty());
  EXPECT_EQ(rows.stray.size(), 2u);
  // A different stored base refuses the token.
  exec(db, "UPDATE snapshots SET saved_at = saved_at - 1 WHERE doc_id='registry1'");
  EXPECT_FALSE(*store->append_row_delta("registry1", token, bytes_of("7")));
}

}  // namespace
}  // namespace quarn::store
