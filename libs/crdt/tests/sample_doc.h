// A sample document and helpers shared by the encoding and snapshot tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crdt/document.h"

namespace quarn::crdt::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes snapshot_of(const Document& doc, SnapshotKind kind = SnapshotKind::State) {
  auto s = doc.export_snapshot(kind);
  EXPECT_TRUE(s.has_value());
  return s ? *s : Bytes{};
}

inline Bytes updates_of(const Document& doc, const VersionVector& since) {
  auto u = doc.export_updates(since);
  EXPECT_TRUE(u.has_value());
  return u ? *u : Bytes{};
}

inline void expect_same(const Document& a, const Document& b) {
  EXPECT_EQ(a.get_deep_value(), b.get_deep_value())
      << a.get_deep_value().debug_string() << "\nvs\n" << b.get_deep_value().debug_string();
  EXPECT_EQ(a.frontiers(), b.frontiers());
  EXPECT_EQ(a.version_vector(), b.version_vector());
}

// A document touching every container kind, nested, with moves, sets,
// deletes and non-ASCII text.
inline void fill(Document& doc, int round) {
  auto messages = doc.get_list("messages");
  auto entry = messages.insert_map(messages.len()).value();
  ASSERT_TRUE(entry.insert("id", "m" + std::to_string(round)).has_value());
  ASSERT_TRUE(entry.insert("n", std::int64_t{round} * 1000000007).has_value());
  ASSERT_TRUE(entry.insert("ratio", 0.25 * round).has_value());
  ASSERT_TRUE(entry.insert("flag", round % 2 == 0).has_value());
  ASSERT_TRUE(entry.insert("nothing", nullptr).has_value());
  ASSERT_TRUE(entry.insert("plain", Value(Value::Map{{"a", Value(Value::List{1, "x", Value()})}})).has_value());
  auto parts = entry.insert_list("parts").value();
  auto part = parts.insert_map(0).value();
  auto text = part.insert_text("text").value();
  ASSERT_TRUE(text.insert(0, "héllo wörld 🙂").has_value());
  ASSERT_TRUE(text.remove(2, 3).has_value());
  ASSERT_TRUE(text.insert(1, "ab").has_value());
  auto queue = doc.get_movable_list("queue");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(queue.push("q" + std::to_string(round) + "-" + std::to_string(i)).has_value());
  ASSERT_TRUE(queue.move(0, queue.len() - 1).has_value());
  ASSERT_TRUE(queue.set(1, "replaced").has_value());
  ASSERT_TRUE(queue.remove(2, 1).has_value());
  auto nested = queue.insert_map(0).value();
  ASSERT_TRUE(nested.insert_text("t").value().insert(0, "deep").has_value());
  auto meta = doc.get_map("meta");
  ASSERT_TRUE(meta.insert("round", round).has_value());
  if (round > 0) {
    ASSERT_TRUE(meta.remove("gone").has_value());
  }
  ASSERT_TRUE(meta.insert("gone", "soon").has_value());
  doc.commit("", "round " + std::to_string(round));
}

}  // namespace quarn::crdt::test
