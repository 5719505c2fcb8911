#include "doc/commands.h"

#include "base/json/codec.h"
#include "doc/internal/log.h"
#include "crdt/value_json.h"
#include "doc/internal/proto_json.h"
#include "doc/internal/session_state.h"
#include "doc/session_doc.h"

namespace quarn::json {

template <>
struct Codec<doc::CommandRun> : Record<doc::CommandRun> {
  static constexpr std::string_view kName = "Run";
  static constexpr std::string_view kExpecting = "struct variant SessionCommandPayload::Run";
  static constexpr auto kFields =
      fields(field("request", &doc::CommandRun::request), field("messageId", &doc::CommandRun::message_id));
};

template <>
struct Codec<doc::CommandSteer> : Record<doc::CommandSteer> {
  static constexpr std::string_view kName = "Steer";
  static constexpr std::string_view kExpecting = "struct variant SessionCommandPayload::Steer";
  static constexpr auto kFields =
      fields(field("prompt", &doc::CommandSteer::prompt), field("messageId", &doc::CommandSteer::message_id));
};

template <>
struct Codec<doc::CommandRespondInput> : Record<doc::CommandRespondInput> {
  static constexpr std::string_view kName = "RespondInput";
  static constexpr std::string_view kExpecting = "struct variant SessionCommandPayload::RespondInput";
  static constexpr auto kFields = fields(field("requestId", &doc::CommandRespondInput::request_id),
                                         field("answers", &doc::CommandRespondInput::answers));
};

Result<doc::SessionCommandPayload> Codec<doc::SessionCommandPayload>::read(const In& in) {
  auto tag = read_tag(in, "kind", kKinds, "SessionCommandPayload");
  if (!tag) return std::unexpected(std::move(tag.error()));
  auto wrap = [](auto r) -> Result<doc::SessionCommandPayload> {
    if (!r) return std::unexpected(std::move(r.error()));
    return doc::SessionCommandPayload(std::move(*r));
  };
  switch (*tag) {
    case 0:
      return wrap(read_tagged_body<doc::CommandRun>(in));
    case 1:
      return wrap(read_tagged_body<doc::CommandSteer>(in));
    case 2:
      return doc::SessionCommandPayload(doc::CommandInterrupt{});
    default:
      return wrap(read_tagged_body<doc::CommandRespondInput>(in));
  }
}

Value Codec<doc::SessionCommandPayload>::write(const doc::SessionCommandPayload& p) {
  return std::visit(
      [&](const auto& v) -> Value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, doc::CommandInterrupt>) {
          return write_tagged("kind", doc::payload_kind(p), Value(Object()));
        } else {
          return write_tagged("kind", doc::payload_kind(p), Codec<T>::write(v));
        }
      },
      p);
}

}  // namespace quarn::json

QUARN_PROTO_DEFINE_RECORD_IO(quarn::doc::CommandBasedOn)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::doc::SessionCommandEntry)

namespace quarn::doc {

std::string_view command_status_text(SessionCommandStatus status) {
  return json::Codec<SessionCommandStatus>::name_of(status);
}
std::optional<SessionCommandStatus> command_status_from_text(std::string_view text) {
  return json::Codec<SessionCommandStatus>::parse(text);
}

std::string_view payload_kind(const SessionCommandPayload& payload) {
  return json::Codec<SessionCommandPayload>::kKinds[payload.index()];
}

json::Value payload_to_json(const SessionCommandPayload& payload) { return json::to_value(payload); }
std::expected<SessionCommandPayload, json::DecodeError> payload_from_json(const json::Value& value) {
  return json::from_value<SessionCommandPayload>(value);
}
std::string payload_to_text(const SessionCommandPayload& payload) { return json::to_string(payload); }
std::expected<SessionCommandPayload, json::DecodeError> payload_from_text(std::string_view text) {
  return json::from_str<SessionCommandPayload>(text);
}

json::Value based_on_to_json(const CommandBasedOn& based_on) { return json::to_value(based_on); }
json::Value command_entry_to_json(const SessionCommandEntry& entry) { return json::to_value(entry); }
std::expected<SessionCommandEntry, json::DecodeError> command_entry_from_json(const json::Value& value) {
  return json::from_value<SessionCommandEntry>(value);
}

CommandVerdict evaluate_command(const SessionCommandEntry& entry, const CommandContext& ctx) {
  if (ctx.is_handled && ctx.is_handled(entry.id)) return CommandVerdict::Handled;
  // Two's-complement addition: a sum past the largest value wraps.
  const std::int64_t deadline =
      entry.expires_at ? *entry.expires_at
                       : static_cast<std::int64_t>(static_cast<std::uint64_t>(entry.issued_at) +
                                                   static_cast<std::uint64_t>(kCommandDefaultTtlMs));
  if (ctx.current_time_ms >= deadline) return CommandVerdict::Expired;
  if (!std::holds_alternative<CommandInterrupt>(entry.payload)) return CommandVerdict::Runnable;
  for (const auto& other : ctx.command_list) {
    if (other.id == entry.id) continue;
    if (std::holds_alternative<CommandInterrupt>(other.payload) && other.status == SessionCommandStatus::Pending &&
        other.issued_at > entry.issued_at)
      return CommandVerdict::Superseded;
  }
  if (entry.based_on && entry.based_on->turn_id) {
    const std::string& turn = *entry.based_on->turn_id;
    if (ctx.latest_turn_id && *ctx.latest_turn_id == turn) return CommandVerdict::Runnable;
    if (ctx.is_known_turn && ctx.is_known_turn(turn)) return CommandVerdict::Superseded;
    return CommandVerdict::Runnable;
  }
  return CommandVerdict::Runnable;
}

// ----- the commands list of a session document --------------------------------

std::expected<void, DocError> SessionDoc::queue_command(const SessionCommandEntry& entry) const {
  auto list = root_list(kCommandsRoot);
  auto map = list.insert_map(list.len());
  if (!map) return std::unexpected(internal::to_doc_error(map.error()));
  QUARN_DOC_TRY(map->insert("id", crdt::Value(entry.id)));
  QUARN_DOC_TRY(map->insert("kind", crdt::Value(payload_kind(entry.payload))));
  QUARN_DOC_TRY(map->insert("payload", json_to_doc_value(payload_to_json(entry.payload))));
  QUARN_DOC_TRY(map->insert("issuedBy", crdt::Value(entry.issued_by)));
  QUARN_DOC_TRY(map->insert("issuedAt", crdt::Value(entry.issued_at)));
  if (entry.based_on) QUARN_DOC_TRY(map->insert("basedOn", json_to_doc_value(based_on_to_json(*entry.based_on))));
  if (entry.expires_at) QUARN_DOC_TRY(map->insert("expiresAt", crdt::Value(*entry.expires_at)));
  QUARN_DOC_TRY(map->insert("status", crdt::Value(command_status_text(entry.status))));
  commit();
  return {};
}

std::vector<SessionCommandEntry> SessionDoc::read_commands() const {
  internal::SessionState& s = *state_;
  auto lock = internal::lock_cache(s, s.command_cache_mutex);
  auto parse = [](const json::Value& v) -> std::optional<SessionCommandEntry> {
    // A plain element that is neither an object nor an array is of the wrong type.
    auto r = command_entry_from_json(v);
    if (r) return std::move(*r);
    internal::warn("skipping malformed command entry", {{"error", internal::quoted_content(r.error().text())}});
    return std::nullopt;
  };
  return internal::json_list_read(s, lock.owns_lock(), s.command_cache, *s.command_changes, root_list(kCommandsRoot),
                                  true, parse);
}

std::expected<void, DocError> SessionDoc::set_command_status(std::string_view id, SessionCommandStatus status,
                                                             std::optional<std::string> resolution) const {
  auto list = root_list(kCommandsRoot);
  const auto& doc = *state_->doc;
  for (std::size_t i = 0, n = list.len(); i < n; ++i) {
    auto map = internal::map_at(doc, list, i);
    if (!map || internal::string_under(*map, "id") != id) continue;
    QUARN_DOC_TRY(map->insert("status", crdt::Value(command_status_text(status))));
    if (resolution) QUARN_DOC_TRY(map->insert("resolution", crdt::Value(*resolution)));
    commit();
    return {};
  }
  return std::unexpected(DocError::schema("command " + std::string(id) + " not found"));
}

std::expected<bool, DocError> SessionDoc::resolve_input(std::string_view request_id,
                                                        const std::vector<proto::UserInputAnswer>& answers) const {
  auto list = root_list(kMessagesRoot);
  const auto& doc = *state_->doc;
  for (std::size_t i = 0, n = list.len(); i < n; ++i) {
    auto map = internal::map_at(doc, list, i);
    if (!map) continue;
    auto parts = internal::list_under(doc, *map, "parts");
    if (!parts) continue;
    for (std::size_t j = 0, m = parts->len(); j < m; ++j) {
      auto part = internal::map_at(doc, *parts, j);
      if (!part || internal::string_under(*part, "kind") != "input" ||
          internal::string_under(*part, "id") != request_id)
        continue;
      QUARN_DOC_TRY(part->insert("resolved", crdt::Value(true)));
      QUARN_DOC_TRY(part->insert("answers", json_to_doc_value(internal::answers_to_json(answers))));
      commit();
      return true;
    }
  }
  return false;
}

}  // namespace quarn::doc
