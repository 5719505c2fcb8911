// Imports of damaged or hostile changes: refused whole with a clear error, or
// (for references this replica cannot resolve) applied the same way everywhere.
#include <gtest/gtest.h>

#include "crdt/document.h"
#include "crdt/internal/change.h"

namespace quarn::crdt {
namespace {

using internal::Change;
using internal::Op;

Change change_of(PeerId peer, Counter counter, std::vector<Op> ops, std::vector<OpId> deps = {}) {
  Change c;
  c.id = {peer, counter};
  c.lamport = 1000;
  c.deps = std::move(deps);
  c.ops = std::move(ops);
  return c;
}

TEST(CrdtImport, MalformedChangesAreRefusedWhole) {
  const auto text = ContainerId::root("t", ContainerType::Text);
  const auto map = ContainerId::root("m", ContainerType::Map);
  struct Case {
    const char* name;
    Change change;
    const char* fault;
  } cases[] = {
      {"no ops", change_of(9, 0, {}), "no operations"},
      {"gap in counters", change_of(9, 0, {Op{map, 1, internal::MapSet{"k", Value(1)}}}), "not consecutive"},
      {"map op on text", change_of(9, 0, {Op{text, 0, internal::MapSet{"k", Value(1)}}}), "map operation"},
      {"bad utf8", change_of(9, 0, {Op{text, 0, internal::TextInsert{{}, {}, "\xff", 1}}}), "UTF-8"},
      {"length mismatch", change_of(9, 0, {Op{text, 0, internal::TextInsert{{}, {}, "ab", 1}}}), "length"},
      {"foreign child id",
       change_of(9, 0, {Op{map, 0, internal::MapSet{"k", Value(ContainerId::normal({1, 1}, ContainerType::Map))}}}),
       "bad map value"},
      {"empty span", change_of(9, 0, {Op{text, 0, internal::SeqDelete{{IdSpan{1, 5, 5}}}}}), "span"},
  };
  for (auto& c : cases) {
    auto doc = Document::create(1);
    auto st = doc->import_changes({c.change});
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().kind(), CrdtError::Kind::Import);
    EXPECT_TRUE(st.error().message().starts_with("crdt: change 0@9: ")) << st.error().message();
    EXPECT_NE(st.error().message().find(c.fault), std::string::npos) << c.name << ": " << st.error().message();
    EXPECT_TRUE(doc->version_vector().empty()) << c.name;
  }
}

TEST(CrdtImport, UnresolvableReferencesApplyTheSameEverywhere) {
  const auto list = ContainerId::root("l", ContainerType::List);
  const auto ghost = ContainerId::normal({77, 3}, ContainerType::Map);
  // Origins that name nothing, a delete of unknown ids, a write into a
  // container that was never created: each replica does the same thing.
  std::vector<Change> changes = {
      change_of(9, 0, {Op{list, 0, internal::ListInsert{OpId{5, 5}, OpId{6, 6}, {Value("a"), Value("b")}}},
                       Op{list, 2, internal::SeqDelete{{IdSpan{5, 0, 1000000}, IdSpan{9, 1, 2}}}},
                       Op{ghost, 3, internal::MapSet{"k", Value(1)}}}),
      change_of(8, 0, {Op{list, 0, internal::ListInsert{OpId{4, 4}, std::nullopt, {Value("c")}}}}),
  };
  auto a = Document::create(1), b = Document::create(2);
  ASSERT_TRUE(a->import_changes(changes).has_value());
  std::swap(changes[0], changes[1]);
  ASSERT_TRUE(b->import_changes(changes).has_value());
  EXPECT_EQ(a->get_deep_value(), b->get_deep_value());
  EXPECT_EQ(a->get_list("l").len(), 2u);
  EXPECT_FALSE(a->has_container(ghost));
}

TEST(CrdtImport, OverlappingHistoryIsAnError) {
  auto a = Document::create(1);
  ASSERT_TRUE(a->get_text("t").insert(0, "abc").has_value());
  a->commit();
  auto changes = a->export_changes({}).value();
  // Counters 2..3 of the same peer: half held, half new, so not the same change.
  const auto m = ContainerId::root("m", ContainerType::Map);
  Change overlap = change_of(1, 2, {Op{m, 2, internal::MapSet{"k", Value(1)}}, Op{m, 3, internal::MapSet{"j", Value(2)}}},
                             {OpId{1, 1}});
  auto b = Document::create(2);
  ASSERT_TRUE(b->import_changes(changes).has_value());
  auto st = b->import_changes({overlap});
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("overlaps"), std::string::npos) << st.error().message();
  EXPECT_EQ(b->get_text("t").to_string(), "abc");
}

}  // namespace
}  // namespace quarn::crdt

namespace quarn::crdt {
namespace {

// The document keeps history in a compact form of its own; what it gives
// back must be exactly what it took: every operation kind, every form of
// reference (absent, the previous operation, the own peer, another peer),
// explicit and implicit dependencies, timestamps and messages.
TEST(CrdtImport, HeldHistoryIsGivenBackExactly) {
  const auto text = ContainerId::root("t", ContainerType::Text);
  const auto map = ContainerId::root("m", ContainerType::Map);
  const auto mov = ContainerId::root("q", ContainerType::MovableList);
  // A text insert and a child list created under the map (its id names the creating op).
  Change a = change_of(9, 0,
                       {Op{text, 0, internal::TextInsert{{}, {}, "h\xc3\xa9", 2}},
                        Op{map, 2, internal::MapSet{"list", Value(ContainerId::normal({9, 2}, ContainerType::List))}}});
  a.lamport = 0;
  a.timestamp = 1700000000123;
  a.message = "first";
  Change b = change_of(4, 0, {Op{mov, 0, internal::ListInsert{{}, {}, {Value("x"), Value(7), Value(true)}}}});
  b.lamport = 0;
  Change c = change_of(
      9, 3,
      {Op{text, 3, internal::TextInsert{OpId{9, 1}, {}, "!", 1}},
       Op{text, 4, internal::TextInsert{OpId{9, 0}, OpId{9, 1}, "ab", 2}},
       Op{text, 6, internal::SeqDelete{{IdSpan{9, 0, 1}, IdSpan{4, 1, 3}}}},
       Op{ContainerId::normal({9, 2}, ContainerType::List), 7,
          internal::ListInsert{{}, {}, {Value(Value::List{Value(), Value("z")})}}},
       Op{mov, 8, internal::ListMove{OpId{4, 0}, OpId{4, 2}, {}}},
       Op{mov, 9, internal::ListSet{OpId{4, 1}, Value(-3)}},
       Op{map, 10, internal::MapSet{"list", std::nullopt}},
       Op{map, 11, internal::MapSet{"plain", Value(Value::Map{{"x", Value(1.5)}})}}},
      {OpId{9, 2}, OpId{4, 2}});
  c.lamport = 3;
  c.message = "second";
  Change d = change_of(9, 12, {Op{map, 12, internal::MapSet{"n", Value(std::int64_t{-1} << 40)}}}, {OpId{9, 11}});
  d.lamport = 12;
  const std::vector<Change> history = {a, b, c, d};

  auto doc = Document::create(1);
  auto st = doc->import_changes(history);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  ASSERT_TRUE(st->pending.empty());
  const auto held = doc->export_changes(VersionVector()).value();
  ASSERT_EQ(held.size(), history.size());
  // Causal order: (lamport, id).
  const std::vector<Change> expected = {b, a, c, d};
  for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i], expected[i]) << i;
  VersionVector after_a;
  after_a.set(9, 3);
  after_a.set(4, 3);
  const auto later = doc->export_changes(after_a).value();
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0], c);
  EXPECT_EQ(later[1], d);
}

}  // namespace
}  // namespace quarn::crdt
