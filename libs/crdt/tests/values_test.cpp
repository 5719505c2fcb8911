// Values, JSON conversion, ids, versions and their text forms.
#include <gtest/gtest.h>

#include <random>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "crdt/document.h"
#include "crdt/internal/change.h"
#include "crdt/value_json.h"

namespace quarn::crdt {
namespace {

TEST(CrdtValues, JsonRoundTripKeepsIntegersApart) {
  const auto json = boost::json::parse(R"({"b":[1,2.5,"x",null,true],"a":{"big":18446744073709551615,"n":-3}})");
  const Value v = value_from_json(json);
  EXPECT_EQ(*v.as_map()->at("a").as_map()->at("n").as_i64(), -3);
  EXPECT_TRUE(v.as_map()->at("a").as_map()->at("big").as_f64());
  EXPECT_TRUE(v.as_map()->at("b").as_list()->at(0).as_i64());
  EXPECT_TRUE(v.as_map()->at("b").as_list()->at(1).as_f64());
  // Keys come out sorted, so equal values serialise equally everywhere.
  EXPECT_EQ(boost::json::serialize(value_to_json(v)),
            R"({"a":{"big":1.8446744073709552E19,"n":-3},"b":[1,2.5E0,"x",null,true]})");
  EXPECT_EQ(value_from_json(value_to_json(v)), v);
}

TEST(CrdtValues, ContainerIdTextFormRoundTrips) {
  const ContainerId ids[] = {ContainerId::root("messages", ContainerType::List),
                             ContainerId::root("a:b", ContainerType::Map),
                             ContainerId::normal({0xffffffffffffffffull, 7}, ContainerType::MovableList),
                             ContainerId::normal({3, 0}, ContainerType::Text)};
  for (const auto& id : ids) {
    auto parsed = ContainerId::parse(id.to_string());
    ASSERT_TRUE(parsed) << id.to_string();
    EXPECT_EQ(*parsed, id);
    EXPECT_EQ(parsed->hash(), id.hash());
  }
  EXPECT_EQ(ids[0].to_string(), "cid:root-messages:List");
  EXPECT_EQ(ids[3].to_string(), "cid:0@3:Text");
  for (const char* bad : {"", "cid:", "cid:root-x:Tree", "cid:1@:Map", "cid:x@1:Map", "cid:-1@2:Map", "root-x:Map"})
    EXPECT_FALSE(ContainerId::parse(bad)) << bad;
  EXPECT_NE(ContainerId::root("x", ContainerType::Map), ContainerId::root("x", ContainerType::List));
}

TEST(CrdtValues, VersionVectorOrder) {
  auto vv = [](std::initializer_list<std::pair<PeerId, Counter>> e) {
    VersionVector v;
    for (auto [p, c] : e) v.set(p, c);
    return v;
  };
  struct Case {
    VersionVector a, b;
    VersionOrder want;
  } cases[] = {
      {vv({}), vv({}), VersionOrder::Equal},
      {vv({{1, 3}}), vv({{1, 3}}), VersionOrder::Equal},
      {vv({{1, 4}}), vv({{1, 3}}), VersionOrder::Newer},
      {vv({{1, 3}}), vv({{1, 3}, {2, 1}}), VersionOrder::Older},
      {vv({{1, 4}}), vv({{1, 3}, {2, 1}}), VersionOrder::Concurrent},
      {vv({{1, 1}}), vv({}), VersionOrder::Newer},
      {vv({{1, 0}}), vv({}), VersionOrder::Equal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.compare(c.b), c.want) << c.a.to_string() << " vs " << c.b.to_string();
  }
  auto v = vv({{300, 5}, {1, 2}});
  auto bytes = v.encode();
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{2, 1, 4, 0xac, 0x02, 10}));
  EXPECT_EQ(VersionVector::decode(bytes).value(), v);
  EXPECT_EQ(VersionVector().encode(), std::vector<std::uint8_t>{0});
  const std::uint8_t truncated[] = {2, 1, 4, 0xac};
  auto bad = VersionVector::decode(truncated);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("crdt: ")) << bad.error().message();
}

TEST(CrdtValues, FrontiersTextFormAndDocumentVersions) {
  auto doc = Document::create(7);
  ASSERT_TRUE(doc->get_text("t").insert(0, "abc").has_value());
  doc->commit();
  EXPECT_EQ(doc->frontiers().to_string(), "2@7");
  EXPECT_EQ(doc->version_vector().get(7), 3);
  auto other = Document::create(5);
  ASSERT_TRUE(other->get_text("t").insert(0, "x").has_value());
  other->commit();
  ASSERT_TRUE(other->import_changes(doc->export_changes({}).value()).has_value());
  const Frontiers f = other->frontiers();
  EXPECT_EQ(f.to_string(), "0@5,2@7");
  EXPECT_EQ(Frontiers::parse(f.to_string()), f);
  EXPECT_EQ(Frontiers::parse(""), Frontiers());
  EXPECT_FALSE(Frontiers::parse("1@"));
  EXPECT_FALSE(Frontiers::parse("a@1"));
  EXPECT_EQ(other->version_vector().compare(doc->version_vector()), VersionOrder::Newer);
}

TEST(CrdtValues, WritesReportBadArguments) {
  auto doc = Document::create(1);
  auto list = doc->get_list("l");
  auto r = list.insert(1, 5);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CrdtError::Kind::OutOfBounds);
  EXPECT_EQ(r.error().message(), "crdt: insert at 1 in a list of 0");
  EXPECT_FALSE(list.remove(0, 1).has_value());
  EXPECT_FALSE(doc->get_text("t").insert(2, "x").has_value());
  EXPECT_FALSE(doc->get_movable_list("q").move(0, 0).has_value());
  // A handle of the wrong kind for the id.
  EXPECT_EQ(doc->get_list(ContainerId::root("m", ContainerType::Map)).insert(0, 1).error().kind(),
            CrdtError::Kind::WrongType);
  // A container id as a plain value is refused.
  EXPECT_FALSE(doc->get_map("m").insert("k", Value(ContainerId::root("x", ContainerType::Map))).has_value());
  // An unknown child container reads empty and refuses writes.
  const auto unknown = ContainerId::normal({99, 1}, ContainerType::Map);
  EXPECT_EQ(doc->get_map(unknown).len(), 0u);
  EXPECT_FALSE(doc->get_map(unknown).get("x"));
  EXPECT_FALSE(doc->has_container(unknown));
  EXPECT_FALSE(doc->get_map(unknown).insert("x", 1).has_value());
  EXPECT_FALSE(doc->has_uncommitted_ops());
  // Invalid UTF-8 is stored as U+FFFD.
  ASSERT_TRUE(doc->get_text("t").insert(0, "a\xff" "b").has_value());
  EXPECT_EQ(doc->get_text("t").to_string(), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(doc->get_text("t").len(), 3u);
}

TEST(CrdtValues, ConcurrentMapWritesAndMovesResolveByLamportThenPeer) {
  auto a = Document::create(1), b = Document::create(2);
  ASSERT_TRUE(a->get_movable_list("q").push("x").has_value());
  ASSERT_TRUE(a->get_movable_list("q").push("y").has_value());
  ASSERT_TRUE(a->get_movable_list("q").push("z").has_value());
  a->commit();
  ASSERT_TRUE(b->import_changes(a->export_changes({}).value()).has_value());
  // Same Lamport time on both sides: the larger peer id wins.
  ASSERT_TRUE(a->get_map("m").insert("k", "from-a").has_value());
  ASSERT_TRUE(b->get_map("m").insert("k", "from-b").has_value());
  ASSERT_TRUE(a->get_movable_list("q").move(0, 2).has_value());
  ASSERT_TRUE(b->get_movable_list("q").move(0, 1).has_value());
  a->commit();
  b->commit();
  ASSERT_TRUE(b->import_changes(a->export_changes(b->version_vector()).value()).has_value());
  ASSERT_TRUE(a->import_changes(b->export_changes(a->version_vector()).value()).has_value());
  EXPECT_EQ(a->get_deep_value(), b->get_deep_value());
  EXPECT_EQ(*a->get_map("m").get("k"), Value("from-b"));
  // The element appears once, where the winning move put it.
  EXPECT_EQ(a->get_movable_list("q").get_value().debug_string(), R"(["y","x","z"])");
}

TEST(CrdtValues, ConcurrentTypedRunsNeverInterleave) {
  // Both typed forwards, in one operation each and letter by letter.
  for (bool per_letter : {false, true}) {
    auto a = Document::create(10), b = Document::create(20);
    ASSERT_TRUE(a->get_text("t").insert(0, "[]").has_value());
    a->commit();
    ASSERT_TRUE(b->import_changes(a->export_changes({}).value()).has_value());
    if (per_letter) {
      for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(a->get_text("t").insert(1 + i, std::string(1, "abc"[i])).has_value());
        a->commit();
        ASSERT_TRUE(b->get_text("t").insert(1 + i, std::string(1, "xyz"[i])).has_value());
        b->commit();
      }
    } else {
      ASSERT_TRUE(a->get_text("t").insert(1, "abc").has_value());
      ASSERT_TRUE(b->get_text("t").insert(1, "xyz").has_value());
      a->commit();
      b->commit();
    }
    ASSERT_TRUE(b->import_changes(a->export_changes({}).value()).has_value());
    ASSERT_TRUE(a->import_changes(b->export_changes({}).value()).has_value());
    const auto s = a->get_text("t").to_string();
    EXPECT_EQ(s, b->get_text("t").to_string());
    EXPECT_TRUE(s == "[abcxyz]" || s == "[xyzabc]") << s;
  }
}

}  // namespace
}  // namespace quarn::crdt

namespace quarn::crdt {
namespace {

TEST(CrdtValues, IntegerConstructorsKeepTheValue) {
  EXPECT_EQ(*Value(5u).as_i64(), 5);
  EXPECT_EQ(*Value(std::size_t{7}).as_i64(), 7);
  EXPECT_EQ(*Value(std::int64_t{-9}).as_i64(), -9);
  EXPECT_EQ(*Value(short{3}).as_i64(), 3);
  EXPECT_TRUE(Value(std::uint64_t{1} << 63).as_f64());
  EXPECT_TRUE(Value(true).as_bool());
}

}  // namespace
}  // namespace quarn::crdt

namespace quarn::crdt {
namespace {

// Three peers type runs forward at one place, with commits in between; every
// run must come out contiguous, whatever the peer ids and run lengths.
TEST(CrdtValues, RandomConcurrentRunsStayContiguous) {
  std::mt19937_64 rng(42);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::shared_ptr<Document>> docs;
    for (int i = 0; i < 3; ++i) docs.push_back(Document::create(rng() % 5 == 0 ? static_cast<PeerId>(i + 1) : rng()));
    ASSERT_TRUE(docs[0]->get_text("t").insert(0, "0123456789").has_value());
    docs[0]->commit();
    for (int i = 1; i < 3; ++i) ASSERT_TRUE(docs[i]->import_changes(docs[0]->export_changes({}).value()).has_value());
    const std::size_t at = rng() % 11;
    const std::string letters[3] = {"abcdefgh", "ABCDEFGH", "uvwxyz"};
    std::size_t typed[3] = {0, 0, 0};
    std::size_t want[3];
    for (auto& w : want) w = 1 + rng() % 6;
    while (typed[0] < want[0] || typed[1] < want[1] || typed[2] < want[2]) {
      const auto p = rng() % 3;
      if (typed[p] == want[p]) continue;
      ASSERT_TRUE(docs[p]->get_text("t").insert(at + typed[p], letters[p].substr(typed[p], 1)).has_value());
      ++typed[p];
      if (rng() % 2) docs[p]->commit();
    }
    for (auto& d : docs) d->commit();
    for (auto& from : docs)
      for (auto& to : docs) ASSERT_TRUE(to->import_changes(from->export_changes(to->version_vector()).value()).has_value());
    const std::string s = docs[0]->get_text("t").to_string();
    for (int p = 0; p < 3; ++p) {
      EXPECT_EQ(docs[p]->get_text("t").to_string(), s);
      EXPECT_NE(s.find(letters[p].substr(0, want[p])), std::string::npos) << s;
    }
  }
}

}  // namespace
}  // namespace quarn::crdt
