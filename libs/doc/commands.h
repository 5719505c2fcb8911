// Remote command entries of a chat: run a turn, steer it, interrupt it, or
// answer a question the agent asked. Any device appends them to the
// document's `commands` list; the chat's host reads them, judges each with
// `evaluate_command`, carries it out and records the outcome.
//
//   SessionCommandEntry e{.id = "c1", .payload = CommandInterrupt{}, .issued_by = "dev-a",
//                         .issued_at = now, .status = SessionCommandStatus::Pending};
//   doc.queue_command(e).value();
//   CommandVerdict v = evaluate_command(e, ctx);
//
// Value types and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/error.h"
#include "base/json/value.h"
#include "proto/json_support.h"
#include "proto/agent.h"
#include "proto/tool_call.h"

namespace quarn::doc {

// Lifetime of a command without `expiresAt`: 24 hours.
inline constexpr std::int64_t kCommandDefaultTtlMs = 86'400'000;

enum class SessionCommandStatus { Pending, Applied, Rejected, Expired, Superseded, Cancelled };
std::string_view command_status_text(SessionCommandStatus status);
std::optional<SessionCommandStatus> command_status_from_text(std::string_view text);

// The state of the chat the issuer saw.
struct CommandBasedOn {
  // Id of the newest transcript entry the issuer saw.
  std::optional<std::string> turn_id;
  // A document version in text form; carried, not interpreted.
  std::optional<std::string> frontier;
  friend bool operator==(const CommandBasedOn&, const CommandBasedOn&) = default;
};

struct CommandRun {
  proto::RunRequest request;
  std::string message_id;
  friend bool operator==(const CommandRun&, const CommandRun&) = default;
};
struct CommandSteer {
  std::string prompt;
  std::optional<std::string> message_id;
  friend bool operator==(const CommandSteer&, const CommandSteer&) = default;
};
struct CommandInterrupt {
  friend bool operator==(const CommandInterrupt&, const CommandInterrupt&) = default;
};
struct CommandRespondInput {
  std::string request_id;
  std::vector<proto::UserInputAnswer> answers;
  friend bool operator==(const CommandRespondInput&, const CommandRespondInput&) = default;
};

// What a command asks for; tagged by "kind" in JSON.
using SessionCommandPayload = std::variant<CommandRun, CommandSteer, CommandInterrupt, CommandRespondInput>;

// "run", "steer", "interrupt" or "respondInput".
std::string_view payload_kind(const SessionCommandPayload& payload);
// The payload's JSON object: "kind" first, then the variant's fields, all written.
json::Value payload_to_json(const SessionCommandPayload& payload);
[[nodiscard]] std::expected<SessionCommandPayload, json::DecodeError> payload_from_json(const json::Value& value);
// Compact JSON text of a payload, and its strict reader (held sends).
std::string payload_to_text(const SessionCommandPayload& payload);
[[nodiscard]] std::expected<SessionCommandPayload, json::DecodeError> payload_from_text(std::string_view text);

struct SessionCommandEntry {
  std::string id;
  SessionCommandPayload payload;
  std::string issued_by;
  std::int64_t issued_at = 0;
  std::optional<CommandBasedOn> based_on;
  std::optional<std::int64_t> expires_at;
  SessionCommandStatus status = SessionCommandStatus::Pending;
  std::optional<std::string> resolution;
  friend bool operator==(const SessionCommandEntry&, const SessionCommandEntry&) = default;
};

// {"turnId", "frontier"}, each null when absent.
json::Value based_on_to_json(const CommandBasedOn& based_on);
// The entry as a JSON object (the fields in declaration order).
json::Value command_entry_to_json(const SessionCommandEntry& entry);
// Reads an entry from its object form or its positional array form.
[[nodiscard]] std::expected<SessionCommandEntry, json::DecodeError> command_entry_from_json(const json::Value& value);

enum class CommandVerdict { Handled, Expired, Superseded, Runnable };

// What the caller knows when judging a command.
struct CommandContext {
  // True when this device already processed the command id.
  std::function<bool(std::string_view)> is_handled;
  // Every command entry currently read from the chat (the judged one included).
  std::span<const SessionCommandEntry> command_list;
  // True when an entry of the chat's transcript has this id.
  std::function<bool(std::string_view)> is_known_turn;
  std::int64_t current_time_ms = 0;
  // Id of the last transcript entry; absent when the transcript is empty.
  std::optional<std::string> latest_turn_id;
};

// Handled, expired, superseded or runnable. Pure; cannot fail.
CommandVerdict evaluate_command(const SessionCommandEntry& entry, const CommandContext& context);

}  // namespace quarn::doc

namespace quarn::json {

QUARN_PROTO_ENUM(doc::SessionCommandStatus, QUARN_PROTO_NAME(doc::SessionCommandStatus, Pending, "pending"),
                 QUARN_PROTO_NAME(doc::SessionCommandStatus, Applied, "applied"),
                 QUARN_PROTO_NAME(doc::SessionCommandStatus, Rejected, "rejected"),
                 QUARN_PROTO_NAME(doc::SessionCommandStatus, Expired, "expired"),
                 QUARN_PROTO_NAME(doc::SessionCommandStatus, Superseded, "superseded"),
                 QUARN_PROTO_NAME(doc::SessionCommandStatus, Cancelled, "cancelled"));

QUARN_PROTO_RECORD(doc::CommandBasedOn, "CommandBasedOn", field("turnId", &T::turn_id),
                   field("frontier", &T::frontier));

// Tagged by "kind": "run", "steer", "interrupt", "respondInput" (object or
// positional form, the tag first).
template <>
struct Codec<doc::SessionCommandPayload> {
  static constexpr std::array<std::string_view, 4> kKinds = {"run", "steer", "interrupt", "respondInput"};
  static Result<doc::SessionCommandPayload> read(const In& in);
  static Value write(const doc::SessionCommandPayload& payload);
};

QUARN_PROTO_RECORD(doc::SessionCommandEntry, "SessionCommandEntry", field("id", &T::id),
                   field("payload", &T::payload), field("issuedBy", &T::issued_by),
                   field("issuedAt", &T::issued_at), field("basedOn", &T::based_on),
                   field("expiresAt", &T::expires_at), field("status", &T::status),
                   field("resolution", &T::resolution).or_default());

}  // namespace quarn::json
