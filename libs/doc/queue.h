// Queued messages of a chat: messages a person lined up while a turn runs,
// kept in the document's movable list `queue` in delivery order, and the
// gate that keeps a message from delivery while it is edited or awaits
// review.
//
//   doc.push_queued(QueuedMessage{.id = "q1", .text = "next", .issued_by = "dev",
//                                 .issued_at = now}).value();
//   auto taken = doc.take_queued("q1").value();   // none while gated
//
// Records are values; the helpers are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/error.h"
#include "base/json/value.h"
#include "crdt/containers.h"
#include "doc/doc_error.h"
#include "proto/json_support.h"

namespace quarn::crdt {
class Document;
}

namespace quarn::doc {

// An edit lease: an app instance is editing the message.
struct GateEditing {
  std::string lease_id;
  std::string owner_device_id;
  std::string owner_instance_id;
  std::int64_t acquired_at_ms = 0;
  std::int64_t expires_at_ms = 0;
  std::string base_text_hash;
  friend bool operator==(const GateEditing&, const GateEditing&) = default;
};

// A lease ended without the edit being finished: a person must review.
struct GateReviewRequired {
  std::string previous_lease_id;
  std::string owner_device_id;
  std::int64_t since_ms = 0;
  std::string base_text_hash;
  friend bool operator==(const GateReviewRequired&, const GateReviewRequired&) = default;
};

// Present while a message must not be delivered; tagged by "kind".
struct QueueDeliveryGate {
  std::variant<GateEditing, GateReviewRequired> v;
  friend bool operator==(const QueueDeliveryGate&, const QueueDeliveryGate&) = default;
};

struct QueuedMessage {
  std::string id;
  std::string text;
  std::vector<std::string> attachments;
  bool hold_for_turn_end = false;
  std::string issued_by;
  std::int64_t issued_at = 0;
  std::optional<std::int64_t> edited_at;
  std::optional<QueueDeliveryGate> delivery_gate;
  friend bool operator==(const QueuedMessage&, const QueuedMessage&) = default;
};

// The gate's JSON object ("kind" first).
json::Value gate_to_json(const QueueDeliveryGate& gate);
[[nodiscard]] std::expected<QueueDeliveryGate, json::DecodeError> gate_from_json(const json::Value& value);

// The strict JSON form of a message (held sends): compact, declaration order.
json::Value queued_message_to_json(const QueuedMessage& message);
std::string queued_message_to_text(const QueuedMessage& message);
[[nodiscard]] std::expected<QueuedMessage, json::DecodeError> queued_message_from_json(const json::Value& value);
[[nodiscard]] std::expected<QueuedMessage, json::DecodeError> queued_message_from_text(std::string_view text);

// Writes the document map form of a message into an empty map (no commit).
[[nodiscard]] std::expected<void, DocError> write_queued_message(crdt::Map& map, const QueuedMessage& message);
// Reads one `queue` element (as JSON) leniently; absent when it cannot be a message.
std::optional<QueuedMessage> read_queued_message(const json::Value& value);
// Position of the first map whose "id" is exactly `id`.
std::optional<std::size_t> find_queued(const crdt::Document& doc, const crdt::MovableList& queue, std::string_view id);

// True when a text is empty or white space only.
bool is_blank(std::string_view text);

}  // namespace quarn::doc

namespace quarn::json {

// The wire forms of the gate ("kind" first) and of a message (members in
// declaration order; attachments, hold, edit time and gate only when set),
// for writers of other libraries (the queue stream's items).
template <>
struct Codec<doc::QueueDeliveryGate> {
  static Result<doc::QueueDeliveryGate> read(const In& in);
  static Value write(const doc::QueueDeliveryGate& gate);
};
QUARN_PROTO_RECORD(doc::QueuedMessage, "QueuedMessage", field("id", &T::id), field("text", &T::text),
                   field("attachments", &T::attachments).or_default().skip_if_empty(),
                   field("holdForTurnEnd", &T::hold_for_turn_end).or_default().skip_if_false(),
                   field("issuedBy", &T::issued_by), field("issuedAt", &T::issued_at),
                   field("editedAt", &T::edited_at).skip_if_none(),
                   field("deliveryGate", &T::delivery_gate).skip_if_none());

}  // namespace quarn::json
