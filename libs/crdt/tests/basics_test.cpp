#include <gtest/gtest.h>

#include "crdt/document.h"
#include "crdt/internal/change.h"

namespace quarn::crdt {
namespace {

void sync(Document& from, Document& to) {
  auto changes = from.export_changes(to.version_vector()).value();
  ASSERT_TRUE(to.import_changes(std::move(changes)).has_value());
}

TEST(CrdtBasics, MapListTextNested) {
  auto doc = Document::create(1);
  auto root = doc->get_list("messages");
  auto entry = root.insert_map(0).value();
  ASSERT_TRUE(entry.insert("id", "m1").has_value());
  auto parts = entry.insert_list("parts").value();
  auto part = parts.insert_map(0).value();
  auto text = part.insert_text("text").value();
  ASSERT_TRUE(text.insert(0, "héllo").has_value());
  ASSERT_TRUE(text.insert(5, " wörld").has_value());
  ASSERT_TRUE(text.remove(0, 1).has_value());
  EXPECT_EQ(text.to_string(), "éllo wörld");
  EXPECT_EQ(text.len(), 10u);
  EXPECT_TRUE(doc->has_uncommitted_ops());
  doc->commit();
  EXPECT_FALSE(doc->has_uncommitted_ops());
  EXPECT_EQ(doc->get_deep_value().debug_string(),
            R"({"messages":[{"id":"m1","parts":[{"text":"éllo wörld"}]}]})");
  auto shallow = entry.get_value();
  ASSERT_TRUE(shallow.as_map()->at("parts").is_container());

  auto other = Document::create(2);
  sync(*doc, *other);
  EXPECT_EQ(other->get_deep_value(), doc->get_deep_value());
  EXPECT_EQ(other->frontiers(), doc->frontiers());
}

TEST(CrdtBasics, ConcurrentInsertsDoNotInterleave) {
  auto a = Document::create(1);
  ASSERT_TRUE(a->get_text("t").insert(0, "12").has_value());
  a->commit();
  auto b = Document::create(2);
  sync(*a, *b);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(a->get_text("t").insert(1 + i, std::string(1, "ab"[i])).has_value());
    a->commit();
    ASSERT_TRUE(b->get_text("t").insert(1 + i, std::string(1, "xy"[i])).has_value());
    b->commit();
  }
  sync(*a, *b);
  sync(*b, *a);
  auto s = a->get_text("t").to_string();
  EXPECT_EQ(s, b->get_text("t").to_string());
  EXPECT_TRUE(s == "1abxy2" || s == "1xyab2") << s;
}

TEST(CrdtBasics, MoveAndDeleteConcurrently) {
  auto a = Document::create(1);
  auto q = a->get_movable_list("queue");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q.push(i).has_value());
  a->commit();
  auto b = Document::create(2);
  sync(*a, *b);
  ASSERT_TRUE(a->get_movable_list("queue").move(1, 3).has_value());
  a->commit();
  ASSERT_TRUE(b->get_movable_list("queue").remove(1, 1).has_value());
  b->commit();
  sync(*a, *b);
  sync(*b, *a);
  EXPECT_EQ(a->get_deep_value(), b->get_deep_value());
  EXPECT_EQ(a->get_movable_list("queue").get_value().debug_string(), "[0,2,3]");
}

}  // namespace
}  // namespace quarn::crdt
