#include <gtest/gtest.h>

#include "base/json/parse.h"
#include "base/json/writer.h"
#include "crdt/value_json.h"
#include "doc/internal/session_state.h"
#include "doc/session_doc.h"
#include "test_support.h"

namespace quarn::doc {
namespace {

QueuedMessage msg(std::string id, std::string text = "hello") {
  QueuedMessage m;
  m.id = std::move(id);
  m.text = std::move(text);
  m.issued_by = "dev-a";
  m.issued_at = 100;
  return m;
}

std::vector<std::string> queue_ids(const SessionDoc& doc) {
  std::vector<std::string> out;
  for (const auto& m : doc.read_queue()) out.push_back(m.id);
  return out;
}

const QueueDeliveryGate kEditing{GateEditing{"l1", "dev-a", "app-1", 1, 2, "h"}};

// Puts a raw element into the queue (as another version or device might).
void push_raw(const SessionDoc& doc, const json::Value& element) {
  auto q = doc.queue_list();
  if (element.is_object()) {
    auto map = q.insert_map(q.len()).value();
    for (const auto& kv : element.get_object()) ASSERT_TRUE(map.insert(kv.key(), json_to_doc_value(kv.value())));
  } else {
    ASSERT_TRUE(q.push(json_to_doc_value(element)));
  }
  doc.commit();
}

TEST(QueueRecords, JsonForms) {
  auto m = msg("q1");
  EXPECT_EQ(queued_message_to_text(m), R"({"id":"q1","text":"hello","issuedBy":"dev-a","issuedAt":100})");
  m.attachments = {"a"};
  m.hold_for_turn_end = true;
  m.edited_at = 5;
  m.delivery_gate = kEditing;
  EXPECT_EQ(queued_message_to_text(m),
            R"({"id":"q1","text":"hello","attachments":["a"],"holdForTurnEnd":true,"issuedBy":"dev-a","issuedAt":100,)"
            R"("editedAt":5,"deliveryGate":{"kind":"editing","leaseId":"l1","ownerDeviceId":"dev-a",)"
            R"("ownerInstanceId":"app-1","acquiredAtMs":1,"expiresAtMs":2,"baseTextHash":"h"}})");
  EXPECT_EQ(queued_message_from_text(queued_message_to_text(m)).value(), m);
  EXPECT_EQ(queued_message_from_text(R"({"id":"q","text":"t","issuedBy":"d"})").error().message,
            "missing field `issuedAt`");
  EXPECT_FALSE(queued_message_from_text(
      R"({"id":"q","text":"t","issuedBy":"d","issuedAt":1,"deliveryGate":{"kind":"editing","leaseId":"l","ownerDeviceId":"d","ownerInstanceId":"i","acquiredAtMs":1,"baseTextHash":"h"}})"));
  EXPECT_FALSE(queued_message_from_text(R"({"id":"q","id":"r","text":"t","issuedBy":"d","issuedAt":1})"));
  auto nulls = queued_message_from_text(R"({"id":" q ","text":" ","issuedBy":"d","issuedAt":1,"editedAt":null,"deliveryGate":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->id, " q ");  // no trimming in this form
  EXPECT_FALSE(nulls->edited_at);
}

TEST(QueueRecords, LenientElementReading) {
  struct Case {
    std::string element;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {R"({"id":"   ","text":"x"})", std::nullopt},
      {R"({"id":"a"})", std::nullopt},
      {R"({"id":"a","text":" \n"})", std::nullopt},
      {R"("junk")", std::nullopt},
      {R"({"id":" a ","text":" t "})", "a"},
  };
  for (const auto& c : cases) {
    auto m = read_queued_message(json::parse_value(c.element).value());
    EXPECT_EQ(m ? std::optional(m->id) : std::nullopt, c.id) << c.element;
  }
  auto m = read_queued_message(json::parse_value(
      R"({"id":"a","text":" t ","attachments":["a",1],"issuedAt":1.5,"editedAt":18446744073709551615,"deliveryGate":"x","holdForTurnEnd":"yes"})").value());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, " t ");
  EXPECT_TRUE(m->attachments.empty());
  EXPECT_EQ(m->issued_at, 0);
  EXPECT_FALSE(m->edited_at);
  EXPECT_FALSE(m->hold_for_turn_end);
  EXPECT_EQ(m->delivery_gate, (QueueDeliveryGate{GateReviewRequired{}}));
  auto gate = read_queued_message(json::parse_value(
      R"({"id":"a","text":"t","deliveryGate":{"kind":"reviewRequired","previousLeaseId":"l","ownerDeviceId":"d","sinceMs":3,"baseTextHash":"h","extra":1}})").value());
  EXPECT_EQ(gate->delivery_gate, (QueueDeliveryGate{GateReviewRequired{"l", "d", 3, "h"}}));
  auto none = read_queued_message(json::parse_value(R"({"id":"a","text":"t","deliveryGate":null})").value());
  EXPECT_FALSE(none->delivery_gate);
}

TEST(QueueDocument, PushInsertReadAndRefusals) {
  auto doc = SessionDoc::init("c").value();
  EXPECT_EQ(doc.push_queued(msg("  ")).error().message(), "schema: queued message id required");
  EXPECT_EQ(doc.push_queued(msg("q", " ")).error().message(), "schema: queued message text required");
  EXPECT_EQ(doc.queue_list().len(), 0u);
  ASSERT_TRUE(doc.push_queued(msg("a")));
  ASSERT_TRUE(doc.push_queued(msg("b")));
  ASSERT_TRUE(doc.insert_queued(1, msg("x")));
  ASSERT_TRUE(doc.insert_queued(99, msg("z")));
  EXPECT_EQ(queue_ids(doc), (std::vector<std::string>{"a", "x", "b", "z"}));
  auto stored = crdt::value_to_json(doc.queue_list().get_deep_value());
  EXPECT_EQ(json::write(stored.at(0)), R"({"id":"a","issuedAt":100,"issuedBy":"dev-a","text":"hello"})");
  EXPECT_EQ(doc.read_queue()[0], msg("a"));
}

TEST(QueueDocument, IdsWithSurroundingSpacesCanBeTakenAndRemoved) {
  auto doc = SessionDoc::init("c").value();
  ASSERT_TRUE(doc.push_queued(msg(" a ")));
  EXPECT_EQ(queue_ids(doc), std::vector<std::string>{"a"});
  // Stored trimmed, so every device finds it by the id it reads.
  EXPECT_EQ(*doc.queue_list().get_deep_value().as_list()->at(0).as_map()->at("id").as_string(), "a");
  // A padded id written by an older version is still found by its read id.
  push_raw(doc, json::parse_value(R"({"id":" b ","text":"t"})").value());
  auto taken = doc.take_queued("b").value();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id, "b");
  EXPECT_TRUE(doc.remove_queued("a").value());
  EXPECT_TRUE(doc.read_queue().empty());
}

TEST(QueueDocument, TakeRespectsGatesAndKeepsUnreadableElements) {
  auto doc = SessionDoc::init("c").value();
  auto gated = msg("g");
  gated.delivery_gate = kEditing;
  ASSERT_TRUE(doc.push_queued(gated));
  ASSERT_TRUE(doc.push_queued(msg("r")));
  ASSERT_TRUE(doc.set_queued_delivery_gate("r", QueueDeliveryGate{GateReviewRequired{"l", "d", 1, "h"}}).value());
  ASSERT_TRUE(doc.push_queued(msg("ok")));
  EXPECT_FALSE(doc.take_queued("g").value());
  EXPECT_FALSE(doc.take_queued("r").value());
  EXPECT_EQ(doc.take_queued("ok").value(), msg("ok"));
  EXPECT_FALSE(doc.take_queued("nope").value());
  EXPECT_EQ(queue_ids(doc), (std::vector<std::string>{"g", "r"}));

  // An element that does not read here (a newer layout) is not destroyed by take.
  testing::CapturedLog log;
  push_raw(doc, json::parse_value(R"({"id":"new","body":{"text":"from a newer version"}})").value());
  EXPECT_FALSE(doc.take_queued("new").value());
  EXPECT_EQ(doc.queue_list().len(), 3u);
  EXPECT_EQ(log.with("queued message unreadable; left in place").size(), 1u);
  EXPECT_TRUE(doc.remove_queued("new").value());  // an explicit removal still works
  EXPECT_EQ(doc.queue_list().len(), 2u);
}

TEST(QueueDocument, MoveEditAndGates) {
  auto doc = SessionDoc::init("c").value();
  ASSERT_TRUE(doc.push_queued(msg("one")));
  EXPECT_FALSE(doc.move_queued("one", 5).value());  // a queue of one
  for (auto id : {"two", "three"}) ASSERT_TRUE(doc.push_queued(msg(id)));
  EXPECT_TRUE(doc.move_queued("one", 99).value());
  EXPECT_EQ(queue_ids(doc), (std::vector<std::string>{"two", "three", "one"}));
  const auto frontiers = doc.doc()->frontiers();
  EXPECT_FALSE(doc.move_queued("one", 2).value());
  EXPECT_FALSE(doc.move_queued("nope", 0).value());

  EXPECT_FALSE(doc.set_queued_text("two", "hello", 9).value());
  EXPECT_EQ(doc.doc()->frontiers(), frontiers);
  EXPECT_TRUE(doc.set_queued_text("two", "changed", 9).value());
  EXPECT_EQ(doc.read_queue()[0].edited_at, 9);
  EXPECT_TRUE(doc.set_queued_text("two", "  ", 9).value());
  EXPECT_EQ(queue_ids(doc), (std::vector<std::string>{"three", "one"}));

  ASSERT_TRUE(doc.set_queued_delivery_gate("three", kEditing).value());
  EXPECT_EQ(doc.read_queue()[0].delivery_gate, kEditing);
  EXPECT_TRUE(doc.finish_queued_edit_with_attachments("three", std::nullopt, std::nullopt, 11).value());
  auto three = doc.read_queue()[0];
  EXPECT_FALSE(three.delivery_gate);
  EXPECT_FALSE(three.edited_at);
  EXPECT_TRUE(doc.finish_queued_edit_with_attachments("three", "new", std::vector<std::string>{}, 12).value());
  three = doc.read_queue()[0];
  EXPECT_EQ(three.text, "new");
  EXPECT_EQ(three.edited_at, 12);
  auto stored = crdt::value_to_json(doc.queue_list().get_deep_value());
  EXPECT_TRUE(stored.at(0).at("attachments").as_array().empty());
  EXPECT_TRUE(doc.finish_queued_edit_with_attachments("three", " ", std::nullopt, 13).value());
  EXPECT_EQ(queue_ids(doc), std::vector<std::string>{"one"});
}

TEST(QueueDocument, MoveKeepsIdentityAcrossAConcurrentEdit) {
  auto a = SessionDoc::init("c").value();
  for (auto id : {"x", "y", "z"}) ASSERT_TRUE(a.push_queued(msg(id)));
  auto b = SessionDoc::from_doc(crdt::Document::create());
  ASSERT_TRUE(b.import(a.export_snapshot().value()));
  // Peer a moves x to the end while peer b edits x's text.
  ASSERT_TRUE(a.move_queued("x", 2).value());
  ASSERT_TRUE(b.set_queued_text("x", "edited", 50).value());
  ASSERT_TRUE(a.import(b.export_snapshot().value()));
  ASSERT_TRUE(b.import(a.export_snapshot().value()));
  for (const SessionDoc* d : {&a, &b}) {
    auto q = d->read_queue();
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[2].id, "x");
    EXPECT_EQ(q[2].text, "edited");
  }
}

}  // namespace
}  // namespace quarn::doc
