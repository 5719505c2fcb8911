// The stored row records of chats, spaces, devices and sessions, as the older
// workspace document and the registry document both keep them: times as
// millisecond counts, the space icon undecoded. Decoders take an object (by
// member name) or an array (by position); conversions turn a row into its
// entity and never fail.
//
// Plain values; the decoders and conversions are pure apart from the one
// warning of a chat configuration from a newer peer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "proto/entities.h"

namespace quarn::doc::workspace {

struct RawChat {
  std::string id;
  std::string device_id;
  std::optional<std::string> title;
  bool archived = false;
  std::optional<std::string> cwd;
  std::optional<std::string> branch;
  std::optional<std::string> checkout_id;
  std::optional<proto::ConversationSourceContext> source_context;
  std::optional<proto::ChatConfig> config;  // dropped with a warning when it does not decode
  std::optional<std::string> last_message_preview;
  std::optional<std::int64_t> last_message_at;
  std::int64_t created_at = 0;
  std::optional<std::string> harness_session_id;
  std::optional<std::string> harness_session_cwd;
  std::optional<std::string> harness_session_harness;
  std::optional<std::string> space_id;
  std::optional<std::int64_t> last_seen_at;
  std::optional<std::uint32_t> room_gen;
  std::optional<std::string> parent_chat_id;
  std::optional<proto::ChildKind> child_kind;  // only "side" or "subagent"
  std::optional<std::int64_t> sleep_until;
  std::optional<std::int64_t> slept_at;
  std::optional<std::int64_t> sleep_woke_at;
};

struct RawSpace {
  std::string id;
  std::string device_id;
  std::string path;
  std::optional<std::string> name;
  bool git_detected = false;
  std::optional<std::int64_t> git_checked_at;
  std::optional<std::string> checkout_id;
  std::optional<std::string> repository_id;
  std::optional<std::string> github_repo;
  std::optional<json::Value> icon;  // kept undecoded
  std::int64_t created_at = 0;
};

struct RawDevice {
  std::string id;
  std::string name;
  std::string platform;
  std::optional<std::int64_t> last_seen_at;
  std::optional<std::int64_t> created_at;
  std::optional<std::string> version;
  std::optional<std::string> cursor_sdk_version;
  std::optional<std::string> cursor_sdk_engine_version;
  std::vector<std::string> capabilities;
};

struct RawSession {
  std::optional<proto::NativeTurnOutcome> last_turn_outcome;
  std::optional<proto::TerminalActivity> terminal_activity;
  std::optional<std::string> last_completed_turn;
  std::string chat_id;
  std::string device_id;
  proto::SessionStatus status = proto::SessionStatus::kIdle;
  std::optional<std::int64_t> started_at;
  std::int64_t updated_at = 0;
  std::uint32_t running_subagents = 0;
  std::vector<proto::BackgroundTask> background_tasks;
  std::optional<proto::SessionWaiting> waiting;  // dropped silently when it does not decode
};

// Decoders: the record, or the JSON reader's error text.
[[nodiscard]] std::expected<RawChat, std::string> decode_chat(const json::Value& v);
[[nodiscard]] std::expected<RawSpace, std::string> decode_space(const json::Value& v);
[[nodiscard]] std::expected<RawDevice, std::string> decode_device(const json::Value& v);
[[nodiscard]] std::expected<RawSession, std::string> decode_session(const json::Value& v);

// A chat row's "config" (null when the key is absent): none when absent or
// null; none with the warning "chat config from a newer peer; showing the row
// without it" when it does not decode.
[[nodiscard]] std::optional<proto::ChatConfig> lenient_chat_config(const json::Value& v);
// A session row's "waiting": none when absent, null or undecodable (silently).
[[nodiscard]] std::optional<proto::SessionWaiting> lenient_session_waiting(const json::Value& v);
// A chat row's "childKind": exactly "side" or "subagent", else none.
[[nodiscard]] std::optional<proto::ChildKind> lenient_child_kind(const json::Value& v);

// Milliseconds to an instant by floor division; the epoch outside the range.
[[nodiscard]] base::UtcTime time_from_millis(std::int64_t ms);

// Conversions into the entities.
[[nodiscard]] proto::Chat chat_from(RawChat raw);
[[nodiscard]] proto::Space space_from(RawSpace raw);
[[nodiscard]] proto::Device device_from(RawDevice raw);
[[nodiscard]] proto::Session session_from(RawSession raw);

}  // namespace quarn::doc::workspace
