#include "doc/registry/encode.h"

namespace quarn::doc::registry::encode {

json::Value millis(base::UtcTime t) { return json::Value(t.unix_millis()); }

json::Value opt_millis(const std::optional<base::UtcTime>& t) { return t ? millis(*t) : json::Value(nullptr); }

json::Value text(std::string_view s) { return json::Value(json::String(s)); }

json::Value opt_text(const std::optional<std::string>& s) { return s ? text(*s) : json::Value(nullptr); }

json::Value chat_config(const proto::ChatConfig& c) { return json::to_value(c); }

json::Value source_context(const proto::ConversationSourceContext& c) { return json::to_value(c); }

json::Value child_kind(const std::optional<proto::ChildKind>& k) {
  if (!k) return json::Value(nullptr);
  return text(*k == proto::ChildKind::kSide ? "side" : "subagent");
}

json::Value space_icon(const proto::SpaceIcon& icon) { return json::to_value(icon); }

json::Value background_tasks(const std::vector<proto::BackgroundTask>& tasks) {
  json::Array out;
  out.reserve(tasks.size());
  for (const auto& t : tasks) {
    json::Value v = json::to_value(t);
    auto& o = v.as_object();
    if (auto it = o.find("description"); it != o.end() && it->value().is_null()) o.erase(it);
    out.push_back(std::move(v));
  }
  return json::Value(std::move(out));
}

FieldMap chat_fields(const proto::Chat& c) {
  FieldMap f;
  f.emplace("id", text(c.id));
  f.emplace("deviceId", text(c.device_id));
  f.emplace("title", opt_text(c.title));
  f.emplace("archived", json::Value(c.archived));
  f.emplace("cwd", opt_text(c.cwd));
  f.emplace("branch", opt_text(c.branch));
  f.emplace("checkoutId", opt_text(c.checkout_id));
  f.emplace("sourceContext", c.source_context ? source_context(*c.source_context) : json::Value(nullptr));
  f.emplace("config", chat_config(c.config));
  f.emplace("lastMessagePreview", opt_text(c.last_message_preview));
  f.emplace("lastMessageAt", opt_millis(c.last_message_at));
  f.emplace("createdAt", millis(c.created_at));
  f.emplace("harnessSessionId", opt_text(c.harness_session_id));
  f.emplace("harnessSessionCwd", opt_text(c.harness_session_cwd));
  f.emplace("harnessSessionHarness", opt_text(c.harness_session_harness));
  f.emplace("spaceId", opt_text(c.space_id));
  f.emplace("parentChatId", opt_text(c.parent_chat_id));
  f.emplace("lastSeenAt", opt_millis(c.last_seen_at));
  // The entity keeps an absent generation as 0.
  f.emplace("roomGen", c.room_gen ? json::Value(static_cast<std::int64_t>(c.room_gen)) : json::Value(nullptr));
  f.emplace("childKind", child_kind(c.child_kind));
  return f;
}

FieldMap space_fields(const proto::Space& s, bool with_icon) {
  FieldMap f;
  f.emplace("id", text(s.id));
  f.emplace("deviceId", text(s.device_id));
  f.emplace("path", text(s.path));
  f.emplace("name", opt_text(s.name));
  f.emplace("gitDetected", json::Value(s.git_detected));
  f.emplace("gitCheckedAt", opt_millis(s.git_checked_at));
  f.emplace("checkoutId", opt_text(s.checkout_id));
  f.emplace("repositoryId", opt_text(s.repository_id));
  f.emplace("githubRepo", opt_text(s.github_repo));
  f.emplace("createdAt", millis(s.created_at));
  if (with_icon && s.icon) f.emplace("icon", space_icon(*s.icon));
  return f;
}

FieldMap device_fields(const proto::Device& d) {
  FieldMap f;
  f.emplace("id", text(d.id));
  f.emplace("name", text(d.name));
  f.emplace("platform", text(d.platform));
  f.emplace("lastSeenAt", opt_millis(d.last_seen_at));
  f.emplace("createdAt", opt_millis(d.created_at));
  f.emplace("version", opt_text(d.version));
  f.emplace("cursorSdkVersion", opt_text(d.cursor_sdk_version));
  f.emplace("cursorSdkEngineVersion", opt_text(d.version));
  json::Array caps;
  for (const auto& c : d.capabilities) caps.push_back(text(c));
  f.emplace("capabilities", json::Value(std::move(caps)));
  return f;
}

FieldMap session_fields(const proto::Session& s) {
  FieldMap f;
  f.emplace("chatId", text(s.chat_id));
  f.emplace("deviceId", text(s.device_id));
  f.emplace("status", json::to_value(s.status));
  f.emplace("lastCompletedTurn", opt_text(s.last_completed_turn));
  f.emplace("lastTurnOutcome", s.last_turn_outcome ? json::to_value(*s.last_turn_outcome) : json::Value(nullptr));
  f.emplace("terminalActivity", s.terminal_activity ? json::to_value(*s.terminal_activity) : json::Value(nullptr));
  f.emplace("startedAt", opt_millis(s.started_at));
  f.emplace("updatedAt", millis(s.updated_at));
  f.emplace("runningSubagents", json::Value(static_cast<std::int64_t>(s.running_subagents)));
  f.emplace("backgroundTasks", background_tasks(s.background_tasks));
  f.emplace("waiting", s.waiting ? json::to_value(*s.waiting) : json::Value(nullptr));
  return f;
}

}  // namespace quarn::doc::registry::encode
