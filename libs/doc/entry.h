// Transcript entries: the entry record handed around the engine, its JSON
// form, the parser of a stored entry (strict first, then salvage) and the
// joins that fold continuation segments into the entry they continue.
//
//   auto entry = parse_entry(stored_json);      // salvages damaged entries
//   auto joined = join_continuation_entries(std::move(entries));
//
// Value types and pure functions; safe from any thread. parse_entry logs one
// warning per salvaged entry.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "doc/parts.h"

namespace quarn::doc {

enum class MessageRole { User, Assistant, System };
enum class MessageStatus { Streaming, Complete, Aborted };

std::string_view message_role_text(MessageRole role);
std::optional<MessageRole> message_role_from_text(std::string_view text);
std::string_view message_status_text(MessageStatus status);
std::optional<MessageStatus> message_status_from_text(std::string_view text);

// One transcript entry: a person's message, an agent's turn (or a segment of
// it) or a system marker.
struct SessionMessageEntry {
  std::string id;
  MessageRole role = MessageRole::User;
  std::vector<MessagePart> parts;
  std::int64_t created_at = 0;
  std::string device_id;
  std::optional<MessageStatus> status;
  // Id of the entry this segment continues.
  std::optional<std::string> continuation_of;
  std::optional<std::int64_t> duration_ms;

  friend bool operator==(const SessionMessageEntry&, const SessionMessageEntry&) = default;
};

// Shared, read-only handle handed out by transcript reads; copy before changing.
using SharedEntry = std::shared_ptr<const SessionMessageEntry>;

// The JSON form of an entry (as sent to clients and in the tail record).
json::Value entry_to_json(const SessionMessageEntry& entry);

// Parses one stored entry: strictly, else salvaged with one warning. Fails
// only when the value is not a JSON object (with the strict reader's error).
[[nodiscard]] std::expected<SessionMessageEntry, std::string> parse_entry(const json::Value& value);

// The salvage fingerprint: SipHash-1-3 (zero key) over the compact JSON text
// of the value followed by the byte 0xFF.
std::uint64_t entry_fingerprint(const json::Value& value);

// Folds continuation segments into their heads (see the .cpp for the rules).
std::vector<SessionMessageEntry> join_continuation_entries(std::vector<SessionMessageEntry> entries);
// The same over shared handles; heads that change are copied first, so
// cached entries are never modified.
std::vector<SharedEntry> join_continuation_shared(std::vector<SharedEntry> entries);

}  // namespace quarn::doc
