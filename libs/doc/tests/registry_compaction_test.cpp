#include <gtest/gtest.h>

#include "doc/registry/registry_doc.h"
#include "proto/entities.h"
#include "registry_support.h"

namespace quarn::doc::registry {
namespace {

using testing::fields_of;

std::vector<std::size_t> shape(const RegistryDoc& doc) {
  std::vector<std::size_t> out;
  for (const auto& b : doc.pending()) out.push_back(b.ops.size());
  return out;
}

TEST(RegistryCompactionTest, SessionStatusChangesStayApart) {
  RegistryDoc doc("dev-a");
  doc.local_op("sessions", "c", OpKind::kUpdate, fields_of(R"({"status":"idle"})"));
  doc.local_op("sessions", "c", OpKind::kUpdate, fields_of(R"({"status":"working"})"));
  doc.local_op("sessions", "c", OpKind::kUpdate, fields_of(R"({"status":"working","runningSubagents":1})"));
  std::vector<std::string> ids;
  for (const auto& b : doc.pending()) ids.push_back(b.batch);
  auto count = doc.change_count();
  doc.local_op("sessions", "c", OpKind::kUpdate, fields_of(R"({"status":"working","runningSubagents":2})"));
  ASSERT_EQ(doc.pending().size(), 3u);
  EXPECT_EQ(doc.pending()[0].batch, ids[0]);
  EXPECT_EQ(doc.pending()[1].batch, ids[1]);
  EXPECT_GT(doc.pending()[2].batch, ids[2]);  // re-stamped
  const RowOp& merged = doc.pending()[2].ops[0];
  EXPECT_EQ(merged.set->at("runningSubagents").as_int64(), 2);
  EXPECT_EQ(doc.change_count(), count + 2);  // the commit and the compaction
}

TEST(RegistryCompactionTest, MergeRulesAndGuards) {
  RegistryDoc doc("dev-a");
  // Two updates of one field: one op, the first stamp, a clock for the field.
  doc.local_op("chats", "x", OpKind::kUpdate, fields_of(R"({"lastMessageAt":1})"));
  std::string first = doc.pending()[0].ops[0].hlc;
  doc.local_op("chats", "x", OpKind::kUpdate, fields_of(R"({"lastMessageAt":2})"));
  ASSERT_EQ(shape(doc), std::vector<std::size_t>{1});
  const RowOp& m = doc.pending()[0].ops[0];
  EXPECT_EQ(m.hlc, first);
  EXPECT_EQ(m.set->at("lastMessageAt").as_int64(), 2);
  ASSERT_TRUE(m.clocks);
  EXPECT_GT(m.clocks->at("lastMessageAt"), first);

  // Upsert then update: an upsert with the upsert's stamp; its own fields carry no clock.
  RegistryDoc up("dev-a");
  up.local_op("spaces", "s", OpKind::kUpsert, fields_of(R"({"a":1,"b":1})"));
  std::string ups = up.pending()[0].ops[0].hlc;
  up.local_op("spaces", "s", OpKind::kUpdate, fields_of(R"({"b":2})"));
  ASSERT_EQ(shape(up), std::vector<std::size_t>{1});
  EXPECT_EQ(up.pending()[0].ops[0].op, OpKind::kUpsert);
  EXPECT_EQ(up.pending()[0].ops[0].hlc, ups);
  EXPECT_EQ(up.pending()[0].ops[0].clocks->size(), 1u);
  EXPECT_TRUE(up.pending()[0].ops[0].clocks->contains("b"));

  struct Seq {
    const char* name;
    std::vector<std::tuple<const char*, OpKind, const char*>> writes;  // kind, op, set
    std::vector<std::size_t> shape;
  };
  std::vector<Seq> cases = {
      {"update a,b then upsert a: not superseded",
       {{"spaces", OpKind::kUpdate, R"({"a":1,"b":1})"}, {"spaces", OpKind::kUpsert, R"({"a":2})"}},
       {1, 1}},
      {"upsert then delete", {{"spaces", OpKind::kUpsert, R"({"a":1})"}, {"spaces", OpKind::kDelete, "{}"}}, {1, 1}},
      {"delete then upsert", {{"spaces", OpKind::kDelete, "{}"}, {"spaces", OpKind::kUpsert, R"({"a":1})"}}, {1, 1}},
      {"chat title, session, chat title",
       {{"chats", OpKind::kUpdate, R"({"title":"a"})"},
        {"sessions", OpKind::kUpdate, R"({"status":"idle"})"},
        {"chats", OpKind::kUpdate, R"({"title":"b"})"}},
       {1, 1, 1}},
      {"chat time, session, chat time",
       {{"chats", OpKind::kUpdate, R"({"lastMessageAt":1})"},
        {"sessions", OpKind::kUpdate, R"({"status":"idle"})"},
        {"chats", OpKind::kUpdate, R"({"lastMessageAt":2})"}},
       {1, 1}},
      {"session, significant chat, session",
       {{"sessions", OpKind::kUpdate, R"({"status":"idle"})"},
        {"sessions", OpKind::kUpdate, R"({"status":"idle","x":1})"},
        {"chats", OpKind::kUpdate, R"({"archived":true})"},
        {"sessions", OpKind::kUpdate, R"({"status":"idle","x":2})"}},
       {1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryDoc d("dev-a");
    for (const auto& [kind, op, set] : c.writes) d.local_op(kind, "x", op, fields_of(set));
    EXPECT_EQ(shape(d), c.shape);
  }

  // A batch of two ops is never merged, nor merged into.
  RegistryDoc multi("dev-a");
  multi.local_op("chats", "x", OpKind::kUpdate, fields_of(R"({"lastMessageAt":1})"));
  std::vector<RowOp> pair = {testing::make_op("chats", "x", OpKind::kDelete, multi.tick()),
                             testing::make_op("sessions", "x", OpKind::kDelete, multi.tick())};
  multi.commit_local_ops(pair);
  multi.local_op("chats", "x", OpKind::kUpdate, fields_of(R"({"lastMessageAt":2})"));
  EXPECT_EQ(shape(multi), (std::vector<std::size_t>{1, 2, 1}));
}

TEST(RegistryCompactionTest, SizeGuardAndInFlightBarrier) {
  RegistryDoc doc("dev-a");
  doc.local_op("chats", "x", OpKind::kUpdate, {{"a", json::Value(json::String(std::string(9000, 'a')))}});
  doc.local_op("chats", "x", OpKind::kUpdate, {{"b", json::Value(json::String(std::string(9000, 'b')))}});
  EXPECT_EQ(shape(doc), (std::vector<std::size_t>{1, 1}));
  // Small enough merges go through.
  RegistryDoc ok("dev-a");
  ok.local_op("chats", "x", OpKind::kUpdate, {{"a", json::Value(json::String(std::string(8000, 'a')))}});
  ok.local_op("chats", "x", OpKind::kUpdate, {{"b", json::Value(json::String(std::string(8000, 'b')))}});
  EXPECT_EQ(shape(ok), std::vector<std::size_t>{1});

  // Nothing up to the last in-flight batch changes.
  RegistryDoc q("dev-a");
  q.local_op("chats", "x", OpKind::kUpdate, fields_of(R"({"lastMessageAt":1})"));
  q.take_pushable();
  q.local_op("chats", "x", OpKind::kUpdate, fields_of(R"({"lastMessageAt":2})"));
  EXPECT_EQ(shape(q), (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(q.compact_pending(), 0u);
  auto frozen = q.pending();
  q.take_pushable();
  q.local_op("chats", "x", OpKind::kUpdate, fields_of(R"({"lastMessageAt":3})"));
  q.local_op("chats", "x", OpKind::kUpdate, fields_of(R"({"lastMessageAt":4})"));
  ASSERT_EQ(shape(q), (std::vector<std::size_t>{1, 1, 1}));
  EXPECT_EQ(q.pending()[0], frozen[0]);
  EXPECT_EQ(q.pending()[1].batch, frozen[1].batch);
  EXPECT_EQ(q.pending()[2].ops[0].set->at("lastMessageAt").as_int64(), 4);
  EXPECT_EQ(q.effective_row("chats", "x"), std::nullopt);  // updates of a missing row
}

TEST(RegistryCompactionTest, CoalesceAndSupersede) {
  auto e = testing::make_op("k", "i", OpKind::kUpsert, "t2", R"({"a":1})");
  auto l = testing::make_op("k", "i", OpKind::kUpsert, "t1", R"({"b":2})");
  // An older later upsert merges without a supersede test and keeps the newer stamp.
  auto m = coalesce_ops(e, l);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->hlc, "t2");
  EXPECT_EQ(m->clocks, (ClockMap{{"b", "t1"}}));
  EXPECT_FALSE(coalesce_ops(e, testing::make_op("k", "j", OpKind::kUpdate, "t3", "{}")));
  EXPECT_TRUE(supersedes(l, testing::make_op("k", "i", OpKind::kDelete, "t0")));
  EXPECT_FALSE(supersedes(testing::make_op("k", "i", OpKind::kUpsert, "t2", R"({"a":1})"), e));
  EXPECT_TRUE(supersedes(testing::make_op("k", "i", OpKind::kUpsert, "t3", R"({"a":1})"), e));
  // Null values are carried like others.
  auto n = coalesce_ops(testing::make_op("k", "i", OpKind::kUpdate, "t1", R"({"a":1})"),
                        testing::make_op("k", "i", OpKind::kUpdate, "t2", R"({"a":null})"));
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->set->at("a").is_null());
}

}  // namespace
}  // namespace quarn::doc::registry
