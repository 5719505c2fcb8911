#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "doc/registry/registry_doc.h"
#include "proto/entities.h"
#include "registry_support.h"
#include "test_support.h"

namespace quarn::doc::registry {
namespace {

using testing::fields_of;
using testing::fields_text;
using testing::make_op;
using testing::stamp;

TEST(RegistryClockTest, StampsIncreaseWhateverTheWallClockDoes) {
  EXPECT_EQ(stamp_text(1734270000123, 5, "dev-a"), "1734270000123-000005-dev-a");
  EXPECT_EQ(stamp_text(-5, 0, "d"), "-000000000005-000000-d");
  EXPECT_LT(std::string(kSeedStamp), stamp_text(1, 0, "a"));

  base::FakeClock wall(1734270000000);
  RegistryDoc doc("dev-a", wall);
  EXPECT_EQ(doc.tick(), "1734270000000-000000-dev-a");
  EXPECT_EQ(doc.tick(), "1734270000000-000001-dev-a");
  std::string before = doc.tick();
  wall.advance_ms(-3600 * 1000);
  std::string after = doc.tick();
  EXPECT_GT(after, before);
  EXPECT_EQ(after, "1734270000000-000003-dev-a");
  wall.advance_ms(2 * 3600 * 1000);
  EXPECT_EQ(doc.tick(), "1734273600000-000000-dev-a");

  // A millisecond that runs out of counter values moves on by itself.
  base::FakeClock still(1000);
  RegistryDoc busy("d", still);
  std::string last;
  for (int i = 0; i <= 999999; ++i) last = busy.tick();
  EXPECT_EQ(last, "0000000001000-999999-d");
  EXPECT_EQ(busy.tick(), "0000000001001-000000-d");
  EXPECT_EQ(busy.clock(), (HlcClock{1001, 0}));
}

struct ApplyCase {
  const char* name;
  std::optional<RegistryRow> row;
  RowOp op;
  bool present;
  bool changed;
  bool deleted;
  const char* fields;
};

RegistryRow live_row(std::string_view fields, ClockMap clocks) {
  RegistryRow r;
  r.kind = "chats";
  r.id = "c";
  r.seq = 7;
  r.fields = fields_of(fields);
  r.clocks = std::move(clocks);
  return r;
}

RegistryRow tomb(std::string del) {
  RegistryRow r;
  r.kind = "chats";
  r.id = "c";
  r.deleted = true;
  r.del_hlc = std::move(del);
  return r;
}

TEST(RegistryApplyOpTest, MergeRules) {
  const std::string t1 = stamp(100, 0), t2 = stamp(200, 0), t3 = stamp(300, 0);
  const RegistryRow base = live_row(R"({"a":1,"b":"x"})", {{"a", t2}, {"b", t2}});
  std::vector<ApplyCase> cases = {
      {"update of a missing row is dropped", std::nullopt, make_op("chats", "c", OpKind::kUpdate, t1, "{\"a\":1}"),
       false, false, false, ""},
      {"upsert creates with seq 0", std::nullopt, make_op("chats", "c", OpKind::kUpsert, t1, "{\"a\":1}"), true,
       true, false, R"({"a":1})"},
      {"delete of a missing row leaves a tombstone", std::nullopt, make_op("chats", "c", OpKind::kDelete, t1), true,
       true, true, "{}"},
      {"delete not newer than a field clock leaves the row", base, make_op("chats", "c", OpKind::kDelete, t2), true,
       false, false, R"({"a":1,"b":"x"})"},
      {"delete newer than every clock deletes", base, make_op("chats", "c", OpKind::kDelete, t3), true, true, true,
       "{}"},
      {"older upsert keeps the tombstone", tomb(t2), make_op("chats", "c", OpKind::kUpsert, t1, "{\"a\":1}"), true,
       false, true, "{}"},
      {"equal upsert keeps the tombstone", tomb(t2), make_op("chats", "c", OpKind::kUpsert, t2, "{\"a\":1}"), true,
       false, true, "{}"},
      {"newer upsert revives with only its fields", tomb(t2), make_op("chats", "c", OpKind::kUpsert, t3, "{\"z\":2}"),
       true, true, false, R"({"z":2})"},
      {"update of a tombstone changes nothing", tomb(t2), make_op("chats", "c", OpKind::kUpdate, t3, "{\"z\":2}"),
       true, false, true, "{}"},
      {"null clears a field", base, make_op("chats", "c", OpKind::kUpdate, t3, R"({"a":null})"), true, true, false,
       R"({"b":"x"})"},
      {"older field write is skipped, others apply", base,
       make_op("chats", "c", OpKind::kUpsert, t1, R"({"a":5,"n":true})"), true, true, false,
       R"({"a":1,"b":"x","n":true})"},
      {"upsert of a live row never clears unnamed fields", base,
       make_op("chats", "c", OpKind::kUpsert, t3, R"({"a":9})"), true, true, false, R"({"a":9,"b":"x"})"},
      {"equal stamp skips", base, make_op("chats", "c", OpKind::kUpdate, t2, R"({"a":9})"), true, false, false,
       R"({"a":1,"b":"x"})"},
      {"a row without clocks is always deleted", live_row(R"({"a":1})", {}),
       make_op("chats", "c", OpKind::kDelete, std::string(kSeedStamp)), true, true, true, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = apply_op(c.row, c.op);
    ASSERT_EQ(r.has_value(), c.present);
    if (!r) continue;
    EXPECT_EQ(r->changed, c.changed);
    EXPECT_EQ(r->row.deleted, c.deleted);
    EXPECT_EQ(fields_text(r->row), c.fields);
    if (!c.changed && c.row) {
      EXPECT_EQ(r->row, *c.row);
    }
    // The same op twice changes nothing.
    auto again = apply_op(r->row, c.op);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->changed);
    EXPECT_EQ(again->row, r->row);
  }

  // A tombstone made by a delete keeps kind, id and seq and records its stamp.
  auto del = apply_op(base, make_op("chats", "c", OpKind::kDelete, t3));
  EXPECT_EQ(del->row.seq, 7u);
  EXPECT_EQ(del->row.del_hlc, t3);
  EXPECT_TRUE(del->row.clocks.empty());
  // A revived row keeps the delete stamp and seq.
  auto revived = apply_op(tomb(t2), make_op("chats", "c", OpKind::kUpsert, t3, "{\"z\":2}"));
  EXPECT_EQ(revived->row.del_hlc, t2);

  // Null clears a field but keeps its clock: an older write stays out, a newer one sets it.
  auto cleared = apply_op(base, make_op("chats", "c", OpKind::kUpdate, t3, R"({"a":null})"));
  EXPECT_EQ(cleared->row.clocks.at("a"), t3);
  EXPECT_FALSE(apply_op(cleared->row, make_op("chats", "c", OpKind::kUpdate, t2, R"({"a":4})"))->changed);
  EXPECT_EQ(fields_text(apply_op(cleared->row, make_op("chats", "c", OpKind::kUpdate, stamp(400, 0),
                                                       R"({"a":4})"))->row),
            R"({"a":4,"b":"x"})");

  // Equal milliseconds and counter: the later device id wins in either order.
  RowOp from_a = make_op("chats", "c", OpKind::kUpsert, stamp(500, 3, "dev-a"), R"({"t":"a"})");
  RowOp from_b = make_op("chats", "c", OpKind::kUpsert, stamp(500, 3, "dev-b"), R"({"t":"b"})");
  auto ab = apply_op(apply_op(base, from_a)->row, from_b)->row;
  auto ba = apply_op(apply_op(base, from_b)->row, from_a)->row;
  EXPECT_EQ(ab, ba);
  EXPECT_EQ(ab.fields.at("t").as_string(), "b");
}

// Replicas that receive the same writes in different orders end equal: field
// writes of several devices (nulls and colliding stamps included) and a final
// delete newer than all of them.
TEST(RegistryApplyOpTest, ReplicasConvergeWhateverTheOrder) {
  std::mt19937 rng(26);
  const std::vector<std::string> devices = {"dev-a", "dev-b", "dev-c"};
  const std::vector<std::string> names = {"a", "b", "c", "d"};
  for (int round = 0; round < 200; ++round) {
    RowOp create = make_op("chats", "c", OpKind::kUpsert, stamp(1, 0, "dev-a"), "{}");
    // Every write has a stamp of its own (equal stamps mean one write seen twice).
    std::set<std::string> used;
    auto fresh = [&](std::string_view dev) {
      for (;;) {
        std::string s = stamp(10 + rng() % 4, rng() % 3, dev);
        if (used.insert(s).second) return s;
      }
    };
    std::vector<RowOp> ops;
    int n = 2 + static_cast<int>(rng() % 10);
    for (int i = 0; i < n; ++i) {
      RowOp op;
      op.kind = "chats";
      op.id = "c";
      op.op = rng() % 2 ? OpKind::kUpsert : OpKind::kUpdate;
      op.hlc = fresh(devices[rng() % 3]);
      FieldMap set;
      for (const auto& name : names) {
        switch (rng() % 4) {
          case 0: set.emplace(name, nullptr); break;
          case 1: set.emplace(name, static_cast<std::int64_t>(rng() % 5)); break;
          case 2: set.emplace(name, json::Value(json::String("v" + std::to_string(rng() % 3)))); break;
          default: break;
        }
      }
      op.set = std::move(set);
      if (rng() % 3 == 0) op.clocks = ClockMap{{names[rng() % 4], fresh("dev-z")}};
      ops.push_back(std::move(op));
    }
    if (rng() % 3 == 0) ops.push_back(make_op("chats", "c", OpKind::kDelete, stamp(99, 0, "dev-b")));
    std::optional<RegistryRow> reference;
    for (int replica = 0; replica < 4; ++replica) {
      std::shuffle(ops.begin(), ops.end(), rng);
      std::optional<RegistryRow> row = apply_op(std::nullopt, create)->row;
      for (const auto& op : ops)
        if (auto a = apply_op(row, op)) row = std::move(a->row);
      if (!reference) {
        reference = row;
      } else {
        ASSERT_EQ(*row, *reference) << "round " << round;
      }
    }
  }
}

TEST(RegistryQueueTest, BatchesHandOutAndAcknowledgement) {
  base::FakeClock wall(1734270000000);
  RegistryDoc doc("dev-a", wall);
  EXPECT_EQ(doc.kind_version("chats"), 0u);
  doc.commit_local_ops({});
  EXPECT_EQ(doc.change_count(), 0u);
  EXPECT_TRUE(doc.pending().empty());

  std::vector<RowOp> ops;
  for (int i = 0; i < 801; ++i)
    ops.push_back(make_op("chats", "c" + std::to_string(i), OpKind::kUpsert, doc.tick(), R"({"x":1})"));
  doc.commit_local_ops(std::move(ops));
  ASSERT_EQ(doc.pending().size(), 3u);
  EXPECT_EQ(doc.pending()[0].ops.size(), 400u);
  EXPECT_EQ(doc.pending()[1].ops.size(), 400u);
  EXPECT_EQ(doc.pending()[2].ops.size(), 1u);
  EXPECT_TRUE(doc.pending()[0].batch.starts_with("b-"));
  EXPECT_LT(doc.pending()[0].batch, doc.pending()[1].batch);
  EXPECT_LT(doc.pending()[1].batch, doc.pending()[2].batch);
  EXPECT_EQ(doc.change_count(), 1u);
  EXPECT_EQ(doc.kind_version("chats"), 801u);
  EXPECT_EQ(doc.kind_version("spaces"), 0u);
  EXPECT_TRUE(doc.effective_row("chats", "c800"));

  auto pushed = doc.take_pushable();
  ASSERT_EQ(pushed.size(), 3u);
  EXPECT_TRUE(pushed[0].in_flight);
  EXPECT_TRUE(doc.take_pushable().empty());

  EXPECT_FALSE(doc.ack_batch("b-unknown"));
  EXPECT_EQ(doc.change_count(), 1u);
  EXPECT_EQ(doc.pending().size(), 3u);

  // An acknowledged write shows only through the stored rows from then on.
  EXPECT_TRUE(doc.ack_batch(pushed[2].batch));
  EXPECT_EQ(doc.change_count(), 2u);
  EXPECT_FALSE(doc.effective_row("chats", "c800"));
  EXPECT_TRUE(doc.effective_row("chats", "c0"));

  // A push lost with its connection: the batches become pushable again.
  EXPECT_EQ(doc.release_in_flight(), 2u);
  auto again = doc.take_pushable();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].batch, pushed[0].batch);
  EXPECT_EQ(doc.release_in_flight(), 2u);
  EXPECT_EQ(doc.release_in_flight(), 0u);
}

TEST(RegistryQueueTest, QueuedDeleteHidesAStoredRow) {
  RegistryDoc doc("dev-a");
  RegistryRow server = live_row(R"({"a":1})", {{"a", stamp(1, 0, "srv")}});
  doc.apply_rows(1, {server});
  doc.local_op("chats", "c", OpKind::kDelete, {});
  EXPECT_FALSE(doc.effective_row("chats", "c"));
  auto t = doc.effective_row_with_tombstone("chats", "c");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->deleted);
  // An empty upsert still queues and creates an empty row; an empty update changes nothing.
  doc.local_op("spaces", "s", OpKind::kUpsert, {});
  doc.local_op("spaces", "s2", OpKind::kUpdate, {});
  EXPECT_TRUE(doc.effective_row("spaces", "s"));
  EXPECT_FALSE(doc.effective_row("spaces", "s2"));
  EXPECT_EQ(doc.pending().size(), 3u);
}

TEST(RegistryQueueTest, LocalOnlyFoldsAndReseeds) {
  doc::testing::CapturedLog log("quarn_doc::registry");
  RegistryDoc doc("dev-a");
  doc.local_op("chats", "c1", OpKind::kUpsert, fields_of(R"({"title":"one"})"));
  doc.local_op("chats", "c2", OpKind::kUpsert, fields_of(R"({"title":"two"})"));
  auto in_flight = doc.take_pushable();
  ASSERT_EQ(in_flight.size(), 2u);
  doc.set_local_only(true);
  EXPECT_TRUE(doc.pending().empty());
  EXPECT_TRUE(doc.local_writes());
  EXPECT_TRUE(doc.stored_row("chats", "c1"));
  EXPECT_EQ(log.with("registry: folded queued writes into the local-only replica").size(), 1u);
  EXPECT_FALSE(doc.ack_batch(in_flight[0].batch));

  // Local-only writes go straight into the stored rows.
  doc.local_op("chats", "c3", OpKind::kUpsert, fields_of(R"({"title":"three"})"));
  doc.local_op("chats", "c2", OpKind::kDelete, {});
  EXPECT_TRUE(doc.pending().empty());
  EXPECT_TRUE(doc.stored_row("chats", "c2")->deleted);

  // Leaving local-only mode queues one seed op per stored row, tombstones as deletes.
  doc.set_local_only(false);
  EXPECT_FALSE(doc.local_writes());
  ASSERT_EQ(doc.pending().size(), 1u);
  const auto& seeds = doc.pending()[0].ops;
  ASSERT_EQ(seeds.size(), 3u);
  for (const auto& op : seeds) {
    if (op.id == "c2") {
      EXPECT_EQ(op.op, OpKind::kDelete);
      EXPECT_EQ(op.hlc, *doc.stored_row("chats", "c2")->del_hlc);
    } else {
      EXPECT_EQ(op.op, OpKind::kUpsert);
      EXPECT_EQ(op.clocks, doc.stored_row("chats", op.id)->clocks);
    }
  }
  // Switching off again without local writes changes nothing.
  auto count = doc.change_count();
  doc.set_local_only(false);
  EXPECT_EQ(doc.change_count(), count);
}

TEST(RegistryServerTest, BroadcastsAndStates) {
  RegistryDoc doc("dev-a");
  auto row = [](std::string id, std::uint64_t seq) {
    RegistryRow r;
    r.kind = "chats";
    r.id = std::move(id);
    r.seq = seq;
    r.fields = fields_of(R"({"title":"t"})");
    r.clocks = {{"title", stamp(5, 0, "srv")}};
    return r;
  };
  doc.apply_state(5, false, 0, {});
  ASSERT_EQ(doc.server_seq(), 5u);
  EXPECT_TRUE(doc.apply_rows(6, {row("a", 6)}));
  EXPECT_EQ(doc.server_seq(), 6u);
  EXPECT_TRUE(doc.apply_rows(6, {row("a", 6)}));
  EXPECT_EQ(doc.server_seq(), 6u);
  EXPECT_FALSE(doc.apply_rows(8, {row("b", 8)}));
  EXPECT_EQ(doc.server_seq(), 6u);
  EXPECT_TRUE(doc.stored_row("chats", "b"));

  // An incremental state sets the sequence outright.
  EXPECT_EQ(doc.apply_state(3, false, 1, {row("c", 3)}), kStateIncremental);
  EXPECT_EQ(doc.server_seq(), 3u);
  EXPECT_EQ(doc.gc_floor(), 1u);

  // A full state holding every row replaces them and queues nothing.
  auto before = doc.kind_version("devices");
  EXPECT_EQ(doc.apply_state(10, true, 2, {row("a", 6), row("b", 8), row("c", 3)}), kStateReplaced);
  EXPECT_TRUE(doc.pending().empty());
  EXPECT_GT(doc.kind_version("devices"), before);

  // A full state lacking a held row drops it and queues a seed op with its clocks.
  RegistryRow gone = *doc.stored_row("chats", "c");
  EXPECT_EQ(doc.apply_state(11, true, 2, {row("a", 6), row("b", 8)}), kStateReseeded);
  EXPECT_FALSE(doc.stored_row("chats", "c"));
  ASSERT_EQ(doc.pending().size(), 1u);
  const RowOp& seed = doc.pending()[0].ops[0];
  EXPECT_EQ(seed.op, OpKind::kUpsert);
  EXPECT_EQ(seed.clocks, gone.clocks);
  EXPECT_EQ(seed.hlc, gone.clocks.at("title"));
  EXPECT_TRUE(doc.effective_row("chats", "c"));

  // A full state behind the document queues every stored row.
  doc.apply_rows(12, {});
  doc.apply_state(20, false, 2, {});
  EXPECT_EQ(doc.server_seq(), 20u);
  std::size_t queued = 0;
  for (const auto& b : doc.pending()) queued += b.ops.size();
  EXPECT_EQ(doc.apply_state(4, true, 2, {row("z", 4)}), kStateReseeded);
  std::size_t after = 0;
  for (const auto& b : doc.pending()) after += b.ops.size();
  EXPECT_EQ(after - queued, 2u);
  EXPECT_EQ(doc.server_seq(), 4u);
  EXPECT_TRUE(doc.stored_row("chats", "z"));
  EXPECT_TRUE(doc.stored_row("chats", "a"));

  // Seeds of rows without any clock carry the seed stamp.
  RegistryRow bare;
  bare.kind = "chats";
  bare.id = "bare";
  RowOp s = row_to_seed_op(bare);
  EXPECT_EQ(s.hlc, kSeedStamp);
  ASSERT_TRUE(s.clocks);
  EXPECT_TRUE(s.clocks->empty());
  bare.deleted = true;
  EXPECT_EQ(row_to_seed_op(bare).op, OpKind::kDelete);
  EXPECT_EQ(row_to_seed_op(bare).hlc, kSeedStamp);
}

TEST(RegistryServerTest, FullStateKeepsBatchesInFlight) {
  RegistryDoc doc("dev-a");
  doc.local_op("chats", "x", OpKind::kUpsert, fields_of(R"({"a":1})"));
  auto pushed = doc.take_pushable();
  doc.apply_state(1, true, 0, {});
  ASSERT_EQ(doc.pending().size(), 1u);
  EXPECT_TRUE(doc.pending()[0].in_flight);
  EXPECT_TRUE(doc.ack_batch(pushed[0].batch));
}

}  // namespace
}  // namespace quarn::doc::registry
