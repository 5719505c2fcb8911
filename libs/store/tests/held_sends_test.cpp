// Held sends: the payload's JSON form, order per chat, failures and retries,
// and rows whose payload can't be read back.
#include <gtest/gtest.h>

#include "test_support.h"

namespace quarn::store {
namespace {

using testing::count;
using testing::exec;
using testing::open_store;
using testing::side;
using testing::TempDir;

HeldPayload row(std::string id, std::vector<HeldUpload> uploads = {}) {
  doc::QueuedMessage m;
  m.id = std::move(id);
  m.text = "hi";
  m.issued_by = "dev";
  m.issued_at = 5;
  return HeldPayload{HeldRow{std::move(m)}, std::move(uploads), false};
}

std::string stored_payload(const TempDir& dir, const std::string& id) {
  auto db = side(dir.db());
  auto st = db.prepare("SELECT payload FROM held_sends WHERE id=?1");
  st->bind(1, id);
  EXPECT_TRUE(*st->step());
  return st->column_text(0);
}

TEST(HeldPayloadJson, RoundTripsAndReadsByTheRules) {
  doc::CommandSteer steer;
  steer.prompt = "go";
  steer.message_id = "m1";
  HeldPayload command{HeldCommand{steer}, {{"u1", "a.png"}}, true};
  const std::string text = held_payload_to_text(command);
  EXPECT_EQ(text,
            R"({"body":{"kind":"command","payload":{"kind":"steer","prompt":"go","messageId":"m1"}},)"
            R"("uploads":[{"uploadId":"u1","fileName":"a.png"}],"alsoPeer":true})");
  EXPECT_EQ(*held_payload_from_text(text), command);

  struct Case {
    const char* json;
    const char* error;  // empty: reads
  };
  const Case cases[] = {
      {R"({"body":{"kind":"row","item":{"id":"q","text":"t","issuedBy":"d","issuedAt":1}},"uploads":[]})", ""},
      {R"({"body":{"kind":"row","item":{"id":"q","text":"t","issuedBy":"d","issuedAt":1}},"uploads":[],"x":1})", ""},
      {R"({"body":{"kind":"row","item":{"id":"q","text":"t","issuedBy":"d","issuedAt":1}}})", "missing field `uploads`"},
      {R"({"body":{"kind":"mail"},"uploads":[]})", "unknown variant `mail`"},
      {R"({"body":{"item":{}},"uploads":[]})", "missing field `kind`"},
      {R"({"body":{"kind":"row"},"uploads":[]})", "missing field `item`"},
      {R"({"body":{"kind":"command","payload":{"kind":"interrupt"}},"uploads":[],"uploads":[]})",
       "duplicate field `uploads`"},
      {R"({"body":{"kind":"command","payload":{"kind":"steer","prompt":"a","prompt":"b"}},"uploads":[]})",
       "duplicate field `prompt`"},
      {R"({"body":{"kind":"command","payload":{"kind":"interrupt"}},"uploads":[{"uploadId":"u"}]})",
       "missing field `fileName`"},
      {R"({"body":{"kind":"command","payload":{"kind":"interrupt"}},"uploads":[],"alsoPeer":"yes"})",
       "invalid type"},
  };
  for (const auto& c : cases) {
    auto r = held_payload_from_text(c.json);
    if (*c.error == 0) {
      EXPECT_TRUE(r.has_value()) << c.json << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    }
  }
}

TEST(HeldSends, HoldWritesTheCompactPayloadAndKeepsTheFirstHolding) {
  TempDir dir;
  auto store = open_store(dir.db());
  ASSERT_TRUE(store->hold_send("h1", "c", row("q1"), 100).has_value());
  EXPECT_EQ(stored_payload(dir, "h1"),
            R"({"body":{"kind":"row","item":{"id":"q1","text":"hi","issuedBy":"dev","issuedAt":5}},)"
            R"("uploads":[],"alsoPeer":false})");
  ASSERT_TRUE(store->hold_send("h1", "c", row("other"), 200).has_value());
  auto held = **store->held_send("h1");
  EXPECT_EQ(held, (HeldSend{"h1", "c", row("q1"), 100, std::nullopt}));
}

TEST(HeldSends, OrderFailuresRetriesAndRemoval) {
  TempDir dir;
  auto store = open_store(dir.db());
  for (const char* id : {"h1", "h2", "h3"}) ASSERT_TRUE(store->hold_send(id, "c", row(id), 1).has_value());
  ASSERT_TRUE(store->hold_send("x1", "d", row("x1"), 1).has_value());
  EXPECT_EQ(*store->retry_held_sends("c", 50), 0u);
  ASSERT_TRUE(store->fail_held_send("h1", "").has_value());  // an empty text is a failure too
  EXPECT_EQ((**store->next_held_send("c")).id, "h2");
  ASSERT_TRUE(store->fail_held_send("h2", "too big").has_value());
  ASSERT_TRUE(store->fail_held_send("nope", "x").has_value());
  EXPECT_EQ((**store->next_held_send("c")).id, "h3");
  EXPECT_TRUE(*store->remove_held_send("h3"));
  EXPECT_FALSE(*store->remove_held_send("h3"));
  EXPECT_EQ(*store->next_held_send("c"), std::nullopt);
  EXPECT_FALSE(*store->has_active_held_send("c"));
  auto listed = *store->held_sends_for("c");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].failure, "too big");
  EXPECT_EQ(store->held_sends()->size(), 3u);
  EXPECT_EQ(*store->retry_held_sends("c", 50), 2u);
  listed = *store->held_sends_for("c");
  for (const auto& h : listed) {
    EXPECT_EQ(h.created_at, 50);
    EXPECT_EQ(h.failure, std::nullopt);
  }
  EXPECT_EQ((**store->next_held_send("c")).id, "h1");  // a retried send keeps its place
  EXPECT_EQ((**store->held_send("x1")).created_at, 1);
}

TEST(HeldSends, UnreadablePayloadIsSkippedWithAWarningAndStays) {
  TempDir dir;
  auto store = open_store(dir.db());
  ASSERT_TRUE(store->hold_send("h1", "c", row("q1"), 1).has_value());
  ASSERT_TRUE(store->hold_send("h2", "c", row("q2"), 2).has_value());
  auto db = side(dir.db());
  exec(db, R"(UPDATE held_sends SET payload='{"body":{"kind":"row","item":{"id":"q1","text":"hi","issuedBy":"dev","issuedAt":5}},"alsoPeer":false}' WHERE id='h1')");
  testing::CapturedLog log;
  EXPECT_EQ(*store->held_send("h1"), std::nullopt);
  auto lines = log.with("held send unreadable; leaving it");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("held send unreadable; leaving it send=h1 err=\"missing field `uploads`"))
      << lines[0];
  auto listed = *store->held_sends_for("c");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "h2");
  EXPECT_TRUE(*store->has_active_held_send("c"));

  // The oldest active send is unreadable: it is marked failed so the chat's
  // later sends go on; the row stays for the person to remove.
  auto next = *store->next_held_send("c");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, "h2");
  EXPECT_EQ(count(db, "SELECT count(*) FROM held_sends WHERE id='h1' AND failure LIKE "
                      "'this message couldn''t be read back: missing field `uploads`%'"),
            1);
  EXPECT_TRUE(*store->remove_held_send("h1"));
}

TEST(HeldSends, ColumnOfAnotherTypeFailsTheRead) {
  TempDir dir;
  auto store = open_store(dir.db());
  ASSERT_TRUE(store->hold_send("h1", "c", row("q1"), 1).has_value());
  // STRICT tables refuse such rows; a view over a wider read shows the check.
  auto db = side(dir.db());
  exec(db, "PRAGMA writable_schema=ON");
  exec(db, "UPDATE sqlite_master SET sql=replace(sql, ') STRICT', ')') WHERE name='held_sends'");
  exec(db, "PRAGMA writable_schema=OFF");
  auto store2 = open_store(dir.db());
  auto db2 = side(dir.db());
  exec(db2, "UPDATE held_sends SET created_at='soon' WHERE id='h1'");
  auto r = store2->held_sends();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "sqlite: Invalid column type Text at index: 3, name: created_at");
}

}  // namespace
}  // namespace quarn::store
