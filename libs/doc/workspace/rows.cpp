#include "doc/workspace/rows.h"

#include "doc/internal/log.h"
#include "proto/json_support.h"

namespace quarn::doc::workspace {
namespace {

constexpr std::string_view kTarget = "quarn_doc::workspace";

// Field wrappers whose readers never fail a row.
struct LenientConfig {
  std::optional<proto::ChatConfig> value;
};
struct LenientChildKind {
  std::optional<proto::ChildKind> value;
};
struct LenientWaiting {
  std::optional<proto::SessionWaiting> value;
};

// The rows as read: the lenient fields through their wrappers.
struct ChatWire : RawChat {
  LenientConfig lenient_config;
  LenientChildKind lenient_child_kind;
};
struct SessionWire : RawSession {
  LenientWaiting lenient_waiting;
};

}  // namespace
}  // namespace quarn::doc::workspace

namespace quarn::json {

using doc::workspace::ChatWire;
using doc::workspace::LenientChildKind;
using doc::workspace::LenientConfig;
using doc::workspace::LenientWaiting;
using doc::workspace::RawDevice;
using doc::workspace::RawSpace;
using doc::workspace::SessionWire;

template <>
struct Codec<LenientConfig> {
  static Result<LenientConfig> read(const In& in) {
    if (in->is_null()) return LenientConfig{};
    auto c = Codec<proto::ChatConfig>::read(in);
    if (!c) {
      doc::internal::warn_on(doc::workspace::kTarget, "chat config from a newer peer; showing the row without it",
                             {{"error", c.error().text()}});
      return LenientConfig{};
    }
    return LenientConfig{std::move(*c)};
  }
  static Value write(const LenientConfig& c) { return c.value ? to_value(*c.value) : Value(nullptr); }
};

template <>
struct Codec<LenientChildKind> {
  static Result<LenientChildKind> read(const In& in) {
    if (in->is_string()) {
      const auto& s = in->get_string();
      if (s == "side") return LenientChildKind{proto::ChildKind::kSide};
      if (s == "subagent") return LenientChildKind{proto::ChildKind::kSubagent};
    }
    return LenientChildKind{};
  }
  static Value write(const LenientChildKind& k) { return k.value ? to_value(*k.value) : Value(nullptr); }
};

template <>
struct Codec<LenientWaiting> {
  static Result<LenientWaiting> read(const In& in) {
    if (in->is_null()) return LenientWaiting{};
    auto w = Codec<proto::SessionWaiting>::read(in);
    if (!w) return LenientWaiting{};
    return LenientWaiting{std::move(*w)};
  }
  static Value write(const LenientWaiting& w) { return w.value ? to_value(*w.value) : Value(nullptr); }
};

// A row given as an array must reach its last required position.
template <class T, size_t kMin>
struct RowRecord : Record<T> {
  static Result<T> read(const In& in) {
    if (in->is_array() && in->get_array().size() < kMin) {
      constexpr size_t n = field_count_v<decltype(Codec<T>::kFields)>;
      return std::unexpected(
          in.invalid_length(in->get_array().size(), internal::record_expecting(Record<T>::expecting(), n)));
    }
    return Record<T>::read(in);
  }
};

template <>
struct Codec<ChatWire> : RowRecord<ChatWire, 2> {
  using T = ChatWire;
  static constexpr std::string_view kName = "RawChat";
  static constexpr auto kFields = fields(
      field("id", &T::id),
      field("deviceId", &T::device_id),
      field("title", &T::title).or_default(),
      field("archived", &T::archived).or_default(),
      field("cwd", &T::cwd).or_default(),
      field("branch", &T::branch).or_default(),
      field("checkoutId", &T::checkout_id).or_default(),
      field("sourceContext", &T::source_context).or_default(),
      field("config", &T::lenient_config).or_default(),
      field("lastMessagePreview", &T::last_message_preview).or_default(),
      field("lastMessageAt", &T::last_message_at).or_default(),
      field("createdAt", &T::created_at).or_default(),
      field("harnessSessionId", &T::harness_session_id).or_default(),
      field("harnessSessionCwd", &T::harness_session_cwd).or_default(),
      field("harnessSessionHarness", &T::harness_session_harness).or_default(),
      field("spaceId", &T::space_id).or_default(),
      field("lastSeenAt", &T::last_seen_at).or_default(),
      field("roomGen", &T::room_gen).or_default(),
      field("parentChatId", &T::parent_chat_id).or_default(),
      field("childKind", &T::lenient_child_kind).or_default(),
      field("sleepUntil", &T::sleep_until).or_default(),
      field("sleptAt", &T::slept_at).or_default(),
      field("sleepWokeAt", &T::sleep_woke_at).or_default());
};

template <>
struct Codec<RawSpace> : RowRecord<RawSpace, 9> {
  using T = RawSpace;
  static constexpr std::string_view kName = "RawSpace";
  static constexpr auto kFields = fields(
      field("id", &T::id),
      field("deviceId", &T::device_id),
      field("path", &T::path),
      field("name", &T::name).or_default(),
      field("gitDetected", &T::git_detected).or_default(),
      field("gitCheckedAt", &T::git_checked_at).or_default(),
      field("checkoutId", &T::checkout_id).or_default(),
      field("repositoryId", &T::repository_id).or_default(),
      field("githubRepo", &T::github_repo).or_default(),
      field("icon", &T::icon).or_default(),
      field("createdAt", &T::created_at).or_default());
};

template <>
struct Codec<RawDevice> : RowRecord<RawDevice, 3> {
  using T = RawDevice;
  static constexpr std::string_view kName = "RawDevice";
  static constexpr auto kFields = fields(
      field("id", &T::id),
      field("name", &T::name),
      field("platform", &T::platform),
      field("lastSeenAt", &T::last_seen_at).or_default(),
      field("createdAt", &T::created_at).or_default(),
      field("version", &T::version).or_default(),
      field("cursorSdkVersion", &T::cursor_sdk_version).or_default(),
      field("cursorSdkEngineVersion", &T::cursor_sdk_engine_version).or_default(),
      field("capabilities", &T::capabilities).or_default());
};

template <>
struct Codec<SessionWire> : RowRecord<SessionWire, 6> {
  using T = SessionWire;
  static constexpr std::string_view kName = "RawSession";
  static constexpr auto kFields = fields(
      field("lastTurnOutcome", &T::last_turn_outcome).or_default(),
      field("terminalActivity", &T::terminal_activity).or_default(),
      field("lastCompletedTurn", &T::last_completed_turn).or_default(),
      field("chatId", &T::chat_id),
      field("deviceId", &T::device_id),
      field("status", &T::status),
      field("startedAt", &T::started_at).or_default(),
      field("updatedAt", &T::updated_at).or_default(),
      field("runningSubagents", &T::running_subagents).or_default(),
      field("backgroundTasks", &T::background_tasks).or_default(),
      field("waiting", &T::lenient_waiting).or_default());
};

}  // namespace quarn::json

namespace quarn::doc::workspace {

std::expected<RawChat, std::string> decode_chat(const json::Value& v) {
  auto w = json::from_value<ChatWire>(v);
  if (!w) return std::unexpected(w.error().text());
  RawChat out = std::move(static_cast<RawChat&>(*w));
  out.config = std::move(w->lenient_config.value);
  out.child_kind = w->lenient_child_kind.value;
  return out;
}

std::expected<RawSpace, std::string> decode_space(const json::Value& v) {
  auto r = json::from_value<RawSpace>(v);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

std::expected<RawDevice, std::string> decode_device(const json::Value& v) {
  auto r = json::from_value<RawDevice>(v);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

std::expected<RawSession, std::string> decode_session(const json::Value& v) {
  auto w = json::from_value<SessionWire>(v);
  if (!w) return std::unexpected(w.error().text());
  RawSession out = std::move(static_cast<RawSession&>(*w));
  out.waiting = std::move(w->lenient_waiting.value);
  return out;
}

std::optional<proto::ChatConfig> lenient_chat_config(const json::Value& v) {
  return json::Codec<LenientConfig>::read(json::In(v))->value;
}

std::optional<proto::SessionWaiting> lenient_session_waiting(const json::Value& v) {
  return json::Codec<LenientWaiting>::read(json::In(v))->value;
}

std::optional<proto::ChildKind> lenient_child_kind(const json::Value& v) {
  return json::Codec<LenientChildKind>::read(json::In(v))->value;
}

base::UtcTime time_from_millis(std::int64_t ms) {
  return base::UtcTime::from_unix_millis(ms).value_or(base::UtcTime{});
}

namespace {
std::optional<base::UtcTime> opt_time(const std::optional<std::int64_t>& ms) {
  if (!ms) return std::nullopt;
  return time_from_millis(*ms);
}
}  // namespace

proto::Chat chat_from(RawChat raw) {
  proto::Chat c;
  if (raw.config) c.config = std::move(*raw.config);
  c.id = std::move(raw.id);
  c.device_id = std::move(raw.device_id);
  c.title = std::move(raw.title);
  c.cwd = std::move(raw.cwd);
  c.branch = std::move(raw.branch);
  c.checkout_id = std::move(raw.checkout_id);
  c.source_context = std::move(raw.source_context);
  c.last_message_preview = std::move(raw.last_message_preview);
  c.last_message_at = opt_time(raw.last_message_at);
  c.created_at = time_from_millis(raw.created_at);
  c.harness_session_id = std::move(raw.harness_session_id);
  c.harness_session_cwd = std::move(raw.harness_session_cwd);
  c.harness_session_harness = std::move(raw.harness_session_harness);
  c.space_id = std::move(raw.space_id);
  c.last_seen_at = opt_time(raw.last_seen_at);
  c.room_gen = raw.room_gen.value_or(0);
  c.parent_chat_id = std::move(raw.parent_chat_id);
  c.child_kind = raw.child_kind;
  if (raw.sleep_until) {
    proto::ChatSleep s;
    s.until = time_from_millis(*raw.sleep_until);
    s.at = raw.slept_at ? time_from_millis(*raw.slept_at) : s.until;
    s.woke_at = opt_time(raw.sleep_woke_at);
    c.sleep = s;
  }
  c.archived = raw.archived;
  return c;
}

proto::Space space_from(RawSpace raw) {
  proto::Space s;
  s.id = std::move(raw.id);
  s.device_id = std::move(raw.device_id);
  s.path = std::move(raw.path);
  s.name = std::move(raw.name);
  s.git_detected = raw.git_detected;
  s.git_checked_at = opt_time(raw.git_checked_at);
  s.checkout_id = std::move(raw.checkout_id);
  s.repository_id = std::move(raw.repository_id);
  s.github_repo = std::move(raw.github_repo);
  if (raw.icon) {
    if (auto icon = json::from_value<proto::SpaceIcon>(*raw.icon)) {
      if (auto normal = icon->normalized(); normal && *normal) s.icon = std::move(**normal);
    }
  }
  s.created_at = time_from_millis(raw.created_at);
  return s;
}

proto::Device device_from(RawDevice raw) {
  proto::Device d;
  d.id = std::move(raw.id);
  d.name = std::move(raw.name);
  d.platform = std::move(raw.platform);
  d.last_seen_at = opt_time(raw.last_seen_at);
  d.created_at = opt_time(raw.created_at);
  if (raw.version && raw.cursor_sdk_engine_version && *raw.version == *raw.cursor_sdk_engine_version)
    d.cursor_sdk_version = std::move(raw.cursor_sdk_version);
  d.version = std::move(raw.version);
  d.capabilities = std::move(raw.capabilities);
  return d;
}

proto::Session session_from(RawSession raw) {
  proto::Session s;
  s.last_turn_outcome = std::move(raw.last_turn_outcome);
  s.terminal_activity = std::move(raw.terminal_activity);
  s.last_completed_turn = std::move(raw.last_completed_turn);
  s.chat_id = std::move(raw.chat_id);
  s.device_id = std::move(raw.device_id);
  s.status = raw.status;
  s.started_at = opt_time(raw.started_at);
  s.updated_at = time_from_millis(raw.updated_at);
  s.running_subagents = raw.running_subagents;
  s.background_tasks = std::move(raw.background_tasks);
  s.waiting = std::move(raw.waiting);
  return s;
}

}  // namespace quarn::doc::workspace
