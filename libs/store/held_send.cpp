#include "store/held_send.h"

#include <array>

#include "base/json/codec.h"

namespace quarn::store {
namespace {

// The nested records are read and written by the session document's own
// codec; these boxes give them a place in the field tables below.
struct CommandBox {
  doc::SessionCommandPayload value;
};
struct ItemBox {
  doc::QueuedMessage value;
};
struct CommandFields {
  CommandBox payload;
};
struct RowFields {
  ItemBox item;
};

// The nested records are read from the parsed value, which keeps only the
// last of a repeated key: a key given twice in their own object is refused
// here, as the reader of the whole text would.
std::optional<json::DecodeError> repeated_key(const json::In& in) {
  if (!in->is_object()) return std::nullopt;
  const auto repeats = in.repeats();
  if (repeats.empty()) return std::nullopt;
  return in.duplicate_field(repeats.front().key, repeats.front().after);
}

}  // namespace
}  // namespace quarn::store

namespace quarn::json {

template <>
struct Codec<store::CommandBox> {
  static Result<store::CommandBox> read(const In& in) {
    if (auto twice = store::repeated_key(in)) return std::unexpected(std::move(*twice));
    auto r = doc::payload_from_json(in.value());
    if (!r) return std::unexpected(std::move(r.error()));
    return store::CommandBox{std::move(*r)};
  }
  static Value write(const store::CommandBox& b) { return doc::payload_to_json(b.value); }
};

template <>
struct Codec<store::ItemBox> {
  static Result<store::ItemBox> read(const In& in) {
    if (auto twice = store::repeated_key(in)) return std::unexpected(std::move(*twice));
    auto r = doc::queued_message_from_json(in.value());
    if (!r) return std::unexpected(std::move(r.error()));
    return store::ItemBox{std::move(*r)};
  }
  static Value write(const store::ItemBox& b) { return doc::queued_message_to_json(b.value); }
};

template <>
struct Codec<store::CommandFields> : Record<store::CommandFields> {
  static constexpr std::string_view kName = "HeldBody::Command";
  static constexpr std::string_view kExpecting = "struct variant HeldBody::Command";
  static constexpr auto kFields = std::tuple{field("payload", &store::CommandFields::payload)};
};

template <>
struct Codec<store::RowFields> : Record<store::RowFields> {
  static constexpr std::string_view kName = "HeldBody::Row";
  static constexpr std::string_view kExpecting = "struct variant HeldBody::Row";
  static constexpr auto kFields = std::tuple{field("item", &store::RowFields::item)};
};

template <>
struct Codec<store::HeldBody> {
  static constexpr std::array<std::string_view, 2> kKinds = {"command", "row"};

  static Result<store::HeldBody> read(const In& in) {
    auto tag = read_tag(in, "kind", kKinds, "internally tagged enum HeldBody");
    if (!tag) return std::unexpected(std::move(tag.error()));
    if (*tag == 0) {
      auto r = read_tagged_body<store::CommandFields>(in);
      if (!r) return std::unexpected(std::move(r.error()));
      return store::HeldBody(store::HeldCommand{std::move(r->payload.value)});
    }
    auto r = read_tagged_body<store::RowFields>(in);
    if (!r) return std::unexpected(std::move(r.error()));
    return store::HeldBody(store::HeldRow{std::move(r->item.value)});
  }

  static Value write(const store::HeldBody& body) {
    if (const auto* c = std::get_if<store::HeldCommand>(&body)) {
      Object o;
      o.emplace("payload", doc::payload_to_json(c->payload));
      return write_tagged("kind", kKinds[0], Value(std::move(o)));
    }
    Object o;
    o.emplace("item", doc::queued_message_to_json(std::get<store::HeldRow>(body).item));
    return write_tagged("kind", kKinds[1], Value(std::move(o)));
  }
};

template <>
struct Codec<store::HeldUpload> : Record<store::HeldUpload> {
  static constexpr std::string_view kName = "HeldUpload";
  static constexpr auto kFields = std::tuple{
      field("uploadId", &store::HeldUpload::upload_id),
      field("fileName", &store::HeldUpload::file_name),
  };
};

template <>
struct Codec<store::HeldPayload> : Record<store::HeldPayload> {
  static constexpr std::string_view kName = "HeldPayload";
  static constexpr auto kFields = std::tuple{
      field("body", &store::HeldPayload::body),
      field("uploads", &store::HeldPayload::uploads),
      field("alsoPeer", &store::HeldPayload::also_peer).or_default(),
  };
};

}  // namespace quarn::json

namespace quarn::store {

std::string held_payload_to_text(const HeldPayload& payload) { return json::to_string(payload); }

std::expected<HeldPayload, json::DecodeError> held_payload_from_text(std::string_view text) {
  return json::from_str<HeldPayload>(text);
}

}  // namespace quarn::store
