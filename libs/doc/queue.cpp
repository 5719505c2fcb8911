#include "doc/queue.h"

#include <limits>

#include "base/json/codec.h"
#include "doc/internal/log.h"
#include "base/text.h"
#include "crdt/value_json.h"
#include "doc/internal/session_state.h"
#include "doc/internal/stored_json.h"
#include "doc/session_doc.h"

namespace quarn::json {

template <>
struct Codec<doc::GateEditing> : Record<doc::GateEditing> {
  using G = doc::GateEditing;
  static constexpr std::string_view kName = "Editing";
  static constexpr std::string_view kExpecting = "struct variant QueueDeliveryGate::Editing";
  static constexpr auto kFields = fields(
      field("leaseId", &G::lease_id),           field("ownerDeviceId", &G::owner_device_id),
      field("ownerInstanceId", &G::owner_instance_id), field("acquiredAtMs", &G::acquired_at_ms),
      field("expiresAtMs", &G::expires_at_ms),  field("baseTextHash", &G::base_text_hash));
};

template <>
struct Codec<doc::GateReviewRequired> : Record<doc::GateReviewRequired> {
  using G = doc::GateReviewRequired;
  static constexpr std::string_view kName = "ReviewRequired";
  static constexpr std::string_view kExpecting = "struct variant QueueDeliveryGate::ReviewRequired";
  static constexpr auto kFields = fields(
      field("previousLeaseId", &G::previous_lease_id),
      field("ownerDeviceId", &G::owner_device_id),
      field("sinceMs", &G::since_ms),
      field("baseTextHash", &G::base_text_hash));
};

namespace {
constexpr std::array<std::string_view, 2> kKinds = {"editing", "reviewRequired"};
}  // namespace

Result<doc::QueueDeliveryGate> Codec<doc::QueueDeliveryGate>::read(const In& in) {
  auto tag = read_tag(in, "kind", kKinds, "QueueDeliveryGate");
  if (!tag) return std::unexpected(std::move(tag.error()));
  if (*tag == 0) {
    auto r = read_tagged_body<doc::GateEditing>(in);
    if (!r) return std::unexpected(std::move(r.error()));
    return doc::QueueDeliveryGate{std::move(*r)};
  }
  auto r = read_tagged_body<doc::GateReviewRequired>(in);
  if (!r) return std::unexpected(std::move(r.error()));
  return doc::QueueDeliveryGate{std::move(*r)};
}

Value Codec<doc::QueueDeliveryGate>::write(const doc::QueueDeliveryGate& g) {
  if (const auto* e = std::get_if<doc::GateEditing>(&g.v)) return write_tagged("kind", kKinds[0], to_value(*e));
  return write_tagged("kind", kKinds[1], to_value(std::get<doc::GateReviewRequired>(g.v)));
}

}  // namespace quarn::json

QUARN_PROTO_DEFINE_RECORD_IO(quarn::doc::QueuedMessage)

namespace quarn::doc {

namespace {

using internal::as_i64;
using internal::strings_value;

// Whether a stored id names the message `wanted`. The reader hands ids out
// trimmed, so a stored id with surrounding white space must be found under
// its trimmed form too, or the message could never be taken or removed.
bool id_matches(std::string_view stored, std::string_view wanted) {
  if (stored == wanted) return true;
  const auto t = base::trim(wanted);
  return !t.empty() && base::trim(stored) == t;
}

}  // namespace

bool is_blank(std::string_view text) { return base::is_blank(text); }

json::Value gate_to_json(const QueueDeliveryGate& gate) { return json::to_value(gate); }
std::expected<QueueDeliveryGate, json::DecodeError> gate_from_json(const json::Value& value) {
  return json::from_value<QueueDeliveryGate>(value);
}

json::Value queued_message_to_json(const QueuedMessage& message) { return json::to_value(message); }
std::string queued_message_to_text(const QueuedMessage& message) { return json::to_string(message); }
std::expected<QueuedMessage, json::DecodeError> queued_message_from_json(const json::Value& value) {
  return json::from_value<QueuedMessage>(value);
}
std::expected<QueuedMessage, json::DecodeError> queued_message_from_text(std::string_view text) {
  return json::from_str<QueuedMessage>(text);
}

std::expected<void, DocError> write_queued_message(crdt::Map& map, const QueuedMessage& m) {
  QUARN_DOC_TRY(map.insert("id", crdt::Value(m.id)));
  QUARN_DOC_TRY(map.insert("text", crdt::Value(m.text)));
  QUARN_DOC_TRY(map.insert("issuedBy", crdt::Value(m.issued_by)));
  QUARN_DOC_TRY(map.insert("issuedAt", crdt::Value(m.issued_at)));
  if (!m.attachments.empty()) QUARN_DOC_TRY(map.insert("attachments", strings_value(m.attachments)));
  if (m.hold_for_turn_end) QUARN_DOC_TRY(map.insert("holdForTurnEnd", crdt::Value(true)));
  if (m.edited_at) QUARN_DOC_TRY(map.insert("editedAt", crdt::Value(*m.edited_at)));
  if (m.delivery_gate) QUARN_DOC_TRY(map.insert("deliveryGate", json_to_doc_value(gate_to_json(*m.delivery_gate))));
  return {};
}

std::optional<QueuedMessage> read_queued_message(const json::Value& value) {
  const auto* o = value.if_object();
  if (!o) return std::nullopt;
  auto get = [&](std::string_view key) { return o->if_contains(key); };
  const auto* id = get("id");
  if (!id || !id->is_string()) return std::nullopt;
  const auto trimmed = base::trim(id->get_string());
  if (trimmed.empty()) return std::nullopt;
  const auto* text = get("text");
  if (!text || !text->is_string() || base::is_blank(text->get_string())) return std::nullopt;
  QueuedMessage m;
  m.id = std::string(trimmed);
  m.text = std::string(text->get_string());
  if (auto list = internal::as_strings(get("attachments"))) m.attachments = std::move(*list);
  if (const auto* h = get("holdForTurnEnd"); h && h->is_bool()) m.hold_for_turn_end = h->get_bool();
  if (const auto* by = get("issuedBy"); by && by->is_string()) m.issued_by = std::string(by->get_string());
  m.issued_at = as_i64(get("issuedAt")).value_or(0);
  m.edited_at = as_i64(get("editedAt"));
  if (const auto* g = get("deliveryGate"); g && !g->is_null()) {
    if (auto gate = gate_from_json(*g)) {
      m.delivery_gate = std::move(*gate);
    } else {
      // A damaged gate still keeps the message from delivery.
      m.delivery_gate = QueueDeliveryGate{GateReviewRequired{}};
    }
  }
  return m;
}

std::optional<std::size_t> find_queued(const crdt::Document& doc, const crdt::MovableList& queue,
                                       std::string_view id) {
  for (std::size_t i = 0, n = queue.len(); i < n; ++i) {
    auto map = internal::map_at(doc, queue, i);
    if (!map) continue;
    auto stored = internal::string_under(*map, "id");
    if (stored && id_matches(*stored, id)) return i;
  }
  return std::nullopt;
}

// ----- queue operations of a session document --------------------------------

std::vector<QueuedMessage> SessionDoc::read_queue() const {
  const json::Value all = crdt::value_to_json(queue_list().get_deep_value());
  std::vector<QueuedMessage> out;
  if (const auto* a = all.if_array()) {
    for (const auto& el : *a) {
      if (auto m = read_queued_message(el)) out.push_back(std::move(*m));
    }
  }
  return out;
}

std::expected<void, DocError> SessionDoc::push_queued(const QueuedMessage& message) const {
  return insert_queued(std::numeric_limits<std::size_t>::max(), message);
}

std::expected<void, DocError> SessionDoc::insert_queued(std::size_t position, const QueuedMessage& message) const {
  if (base::is_blank(message.id)) return std::unexpected(DocError::schema("queued message id required"));
  if (base::is_blank(message.text)) return std::unexpected(DocError::schema("queued message text required"));
  // Stored trimmed: the id is what every device finds the message by.
  QueuedMessage stored = message;
  stored.id = std::string(base::trim(message.id));
  std::lock_guard lock(state_->queue_lock);
  auto queue = queue_list();
  auto map = queue.insert_map(std::min(position, queue.len()));
  if (!map) return std::unexpected(internal::to_doc_error(map.error()));
  if (auto r = write_queued_message(*map, stored); !r) return r;
  commit();
  return {};
}

std::expected<bool, DocError> SessionDoc::move_queued(std::string_view id, std::size_t target) const {
  auto queue = queue_list();
  auto pos = find_queued(*state_->doc, queue, id);
  if (!pos) return false;
  const std::size_t len = queue.len();
  const std::size_t last = len == 0 ? 0 : len - 1;
  const std::size_t dest = std::min(target, last);
  if (*pos == dest) return false;
  QUARN_DOC_TRY(queue.move(*pos, dest));
  commit();
  return true;
}

std::expected<std::optional<QueuedMessage>, DocError> SessionDoc::take_queued(std::string_view id) const {
  std::lock_guard lock(state_->queue_lock);
  auto queue = queue_list();
  auto pos = find_queued(*state_->doc, queue, id);
  if (!pos) return std::nullopt;
  auto element = queue.get(*pos);
  auto message = element ? read_queued_message(internal::deep_json(*state_->doc, *element)) : std::nullopt;
  if (!message) {
    // Not readable here (damaged, or written by a newer version): taking it
    // would lose it without delivering it. It stays; remove_queued can drop it.
    internal::warn("queued message unreadable; left in place", {{"id", id}});
    return std::nullopt;
  }
  if (message->delivery_gate) return std::nullopt;
  QUARN_DOC_TRY(queue.remove(*pos, 1));
  commit();
  return message;
}

std::expected<bool, DocError> SessionDoc::remove_queued(std::string_view id) const {
  auto queue = queue_list();
  auto pos = find_queued(*state_->doc, queue, id);
  if (!pos) return false;
  QUARN_DOC_TRY(queue.remove(*pos, 1));
  commit();
  return true;
}

std::expected<bool, DocError> SessionDoc::set_queued_text(std::string_view id, std::string_view text,
                                                          std::int64_t edited_at_ms) const {
  if (base::is_blank(text)) return remove_queued(id);
  auto queue = queue_list();
  auto pos = find_queued(*state_->doc, queue, id);
  if (!pos) return false;
  auto map = internal::map_at(*state_->doc, queue, *pos);
  if (!map) return false;
  if (internal::string_under(*map, "text") == text) return false;
  QUARN_DOC_TRY(map->insert("text", crdt::Value(text)));
  QUARN_DOC_TRY(map->insert("editedAt", crdt::Value(edited_at_ms)));
  commit();
  return true;
}

std::expected<bool, DocError> SessionDoc::set_queued_delivery_gate(std::string_view id,
                                                                   const std::optional<QueueDeliveryGate>& gate) const {
  auto queue = queue_list();
  auto pos = find_queued(*state_->doc, queue, id);
  if (!pos) return false;
  auto map = internal::map_at(*state_->doc, queue, *pos);
  if (!map) return false;
  if (gate) {
    QUARN_DOC_TRY(map->insert("deliveryGate", json_to_doc_value(gate_to_json(*gate))));
  } else {
    QUARN_DOC_TRY(map->remove("deliveryGate"));
  }
  commit();
  return true;
}

std::expected<bool, DocError> SessionDoc::finish_queued_edit_with_attachments(
    std::string_view id, const std::optional<std::string>& text,
    const std::optional<std::vector<std::string>>& attachments, std::int64_t edited_at_ms) const {
  if (text && base::is_blank(*text)) return remove_queued(id);
  auto queue = queue_list();
  auto pos = find_queued(*state_->doc, queue, id);
  if (!pos) return false;
  auto map = internal::map_at(*state_->doc, queue, *pos);
  if (!map) return false;
  if (text && internal::string_under(*map, "text") != *text) {
    QUARN_DOC_TRY(map->insert("text", crdt::Value(*text)));
    QUARN_DOC_TRY(map->insert("editedAt", crdt::Value(edited_at_ms)));
  }
  if (attachments) {
    QUARN_DOC_TRY(map->insert("attachments", strings_value(*attachments)));
    QUARN_DOC_TRY(map->insert("editedAt", crdt::Value(edited_at_ms)));
  }
  QUARN_DOC_TRY(map->remove("deliveryGate"));
  commit();
  return true;
}

}  // namespace quarn::doc
