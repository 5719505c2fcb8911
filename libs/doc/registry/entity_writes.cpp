// Writes of chat, space, device and session rows, deletions, claims and sleep.
#include "base/crypto.h"
#include "doc/registry/encode.h"
#include "doc/registry/registry_doc.h"
#include "proto/entities.h"

namespace quarn::doc::registry {

namespace {

constexpr std::string_view kChats = "chats";

json::Value strip_observed_at(const json::Value& v) {
  if (!v.is_object()) return v;
  json::Value out = v;
  out.as_object().erase("observedAt");
  return out;
}

RowOp field_op(std::string kind, std::string id, OpKind op, FieldMap set, const std::string& hlc) {
  RowOp o;
  o.kind = std::move(kind);
  o.id = std::move(id);
  o.op = op;
  o.set = std::move(set);
  o.hlc = hlc;
  return o;
}

bool repository_takes_part(const json::Value* repo) {
  if (!repo || !repo->is_string()) return false;
  std::string_view s = repo->get_string();
  return !s.empty() && !s.starts_with("local:");
}

}  // namespace

std::string repository_look_id(std::string_view repository_id) { return base::sha256_hex(repository_id); }

// ----- chats -------------------------------------------------------------------

std::expected<void, DocError> RegistryDoc::upsert_chat(const proto::Chat& chat) {
  local_op(std::string(kChats), chat.id, OpKind::kUpsert, encode::chat_fields(chat));
  return {};
}

bool RegistryDoc::rename_chat(std::string_view id, std::string title) {
  if (!effective_row(kChats, id)) return false;
  local_op(std::string(kChats), std::string(id), OpKind::kUpdate, {{"title", encode::text(title)}});
  return true;
}

bool RegistryDoc::set_chat_host(std::string_view id, std::string device_id) {
  if (!effective_row(kChats, id)) return false;
  local_op(std::string(kChats), std::string(id), OpKind::kUpdate, {{"deviceId", encode::text(device_id)}});
  return true;
}

bool RegistryDoc::set_chat_cwd(std::string_view id, std::string cwd) {
  if (!effective_row(kChats, id)) return false;
  update_changed(id, {{"cwd", encode::text(cwd)}});
  return true;
}

bool RegistryDoc::set_chat_branch(std::string_view id, std::string branch) {
  if (!effective_row(kChats, id)) return false;
  update_changed(id, {{"branch", encode::text(branch)}});
  return true;
}

bool RegistryDoc::set_chat_checkout(std::string_view id, std::string checkout_id) {
  if (!effective_row(kChats, id)) return false;
  update_changed(id, {{"checkoutId", encode::text(checkout_id)}});
  return true;
}

std::expected<bool, DocError> RegistryDoc::set_chat_config(std::string_view id, const proto::ChatConfig& config) {
  json::Value encoded = encode::chat_config(config);
  if (!effective_row(kChats, id)) return false;
  local_op(std::string(kChats), std::string(id), OpKind::kUpdate, {{"config", std::move(encoded)}});
  return true;
}

std::expected<bool, DocError> RegistryDoc::set_chat_source_context(std::string_view id,
                                                                   const proto::ConversationSourceContext& context) {
  json::Value encoded = encode::source_context(context);
  if (!effective_row(kChats, id)) return false;
  update_changed(id,
                 {{"sourceContext", std::move(encoded)},
                  {"branch", encode::text(context.branch)},
                  {"checkoutId", encode::text(context.checkout_id)}},
                 true);
  return true;
}

bool RegistryDoc::set_chat_harness_session(std::string_view id, std::string session_id, std::string cwd,
                                           std::optional<std::string> harness) {
  if (!effective_row(kChats, id)) return false;
  update_changed(id, {{"harnessSessionId", encode::text(session_id)},
                      {"harnessSessionCwd", encode::text(cwd)},
                      {"harnessSessionHarness", encode::opt_text(harness)}});
  return true;
}

bool RegistryDoc::set_chat_last_message(std::string_view id, std::string preview, base::UtcTime at) {
  if (!effective_row(kChats, id)) return false;
  local_op(std::string(kChats), std::string(id), OpKind::kUpdate,
           {{"lastMessagePreview", encode::text(preview)}, {"lastMessageAt", encode::millis(at)}});
  return true;
}

bool RegistryDoc::set_chat_activity(std::string_view id, std::optional<std::int64_t> last_message_ms,
                                    std::optional<std::int64_t> created_ms) {
  if (!effective_row(kChats, id)) return false;
  FieldMap set;
  if (last_message_ms) set.emplace("lastMessageAt", json::Value(*last_message_ms));
  if (created_ms) set.emplace("createdAt", json::Value(*created_ms));
  if (set.empty()) return true;
  local_op(std::string(kChats), std::string(id), OpKind::kUpdate, std::move(set));
  return true;
}

bool RegistryDoc::set_chat_seen(std::string_view id, base::UtcTime at) {
  auto row = effective_row(kChats, id);
  if (!row) return false;
  std::int64_t t = at.unix_millis();
  if (auto it = row->fields.find("lastSeenAt"); it != row->fields.end()) {
    const json::Value& c = it->second;
    bool fits = c.is_int64() || (c.is_uint64() && c.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX));
    if (fits) {
      std::int64_t held = c.is_int64() ? c.get_int64() : static_cast<std::int64_t>(c.get_uint64());
      if (held >= t) return true;
    }
  }
  local_op(std::string(kChats), std::string(id), OpKind::kUpdate, {{"lastSeenAt", json::Value(t)}});
  return true;
}

bool RegistryDoc::chat_parent_recorded(std::string_view id) const {
  auto row = effective_row(kChats, id);
  return row && row->fields.contains("parentChatId");
}

void RegistryDoc::update_changed(std::string_view id, FieldMap set, bool ignore_observed_at) {
  auto row = effective_row(kChats, id);
  static const json::Value kNull(nullptr);
  FieldMap kept;
  for (auto& [key, value] : set) {
    const json::Value* current = &kNull;
    if (row) {
      if (auto it = row->fields.find(key); it != row->fields.end()) current = &it->second;
    }
    bool same = (ignore_observed_at && key == "sourceContext")
                    ? same_value(strip_observed_at(value), strip_observed_at(*current))
                    : same_value(value, *current);
    if (!same) kept.emplace(key, std::move(value));
  }
  if (kept.empty()) return;
  local_op(std::string(kChats), std::string(id), OpKind::kUpdate, std::move(kept));
}

// ----- spaces, looks, devices, sessions -----------------------------------------

void RegistryDoc::upsert_space(const proto::Space& space) {
  local_op("spaces", space.id, OpKind::kUpsert, encode::space_fields(space, true));
}

bool RegistryDoc::set_space_git(std::string_view id, bool git_detected, std::optional<std::string> checkout_id,
                                std::optional<std::string> repository_id, std::optional<std::string> github_repo,
                                base::UtcTime checked_at) {
  if (!effective_row("spaces", id)) return false;
  local_op("spaces", std::string(id), OpKind::kUpdate,
           {{"gitDetected", json::Value(git_detected)},
            {"checkoutId", encode::opt_text(checkout_id)},
            {"repositoryId", encode::opt_text(repository_id)},
            {"githubRepo", encode::opt_text(github_repo)},
            {"gitCheckedAt", encode::millis(checked_at)}});
  return true;
}

namespace {

bool set_space_look_field(RegistryDoc& doc, std::string_view id, const std::string& key, json::Value value) {
  auto row = doc.effective_row("spaces", id);
  if (!row) return false;
  std::string hlc = doc.tick();
  std::vector<RowOp> ops;
  ops.push_back(field_op("spaces", std::string(id), OpKind::kUpdate, {{key, value}}, hlc));
  auto repo = row->fields.find("repositoryId");
  if (repo != row->fields.end() && repository_takes_part(&repo->second)) {
    ops.push_back(field_op("repositoryLooks", repository_look_id(repo->second.get_string()), OpKind::kUpsert,
                           {{key, std::move(value)}}, hlc));
  }
  doc.commit_local_ops(std::move(ops));
  return true;
}

}  // namespace

bool RegistryDoc::rename_space(std::string_view id, std::optional<std::string> name) {
  return set_space_look_field(*this, id, "name", encode::opt_text(name));
}

bool RegistryDoc::set_space_icon(std::string_view id, const std::optional<proto::SpaceIcon>& icon) {
  return set_space_look_field(*this, id, "icon", icon ? encode::space_icon(*icon) : json::Value(nullptr));
}

void RegistryDoc::upsert_device(const proto::Device& device) {
  local_op("devices", device.id, OpKind::kUpsert, encode::device_fields(device));
}

bool RegistryDoc::rename_device(std::string_view id, std::string name) {
  if (!effective_row("devices", id)) return false;
  local_op("devices", std::string(id), OpKind::kUpdate, {{"name", encode::text(name)}});
  return true;
}

bool RegistryDoc::set_device_last_seen(std::string_view id, base::UtcTime at) {
  if (!effective_row("devices", id)) return false;
  local_op("devices", std::string(id), OpKind::kUpdate, {{"lastSeenAt", encode::millis(at)}});
  return true;
}

std::expected<void, DocError> RegistryDoc::upsert_session(const proto::Session& session) {
  local_op("sessions", session.chat_id, OpKind::kUpsert, encode::session_fields(session));
  return {};
}

// ----- deletion, claims, sleep ---------------------------------------------------

namespace {

std::vector<RowOp> delete_ops(const std::vector<std::pair<std::string, std::string>>& keys, const std::string& hlc) {
  std::vector<RowOp> ops;
  ops.reserve(keys.size());
  for (const auto& [kind, id] : keys) ops.push_back(field_op(kind, id, OpKind::kDelete, {}, hlc));
  return ops;
}

}  // namespace

bool RegistryDoc::delete_chat(std::string_view id) {
  bool live = effective_row(kChats, id).has_value();
  std::string hlc = tick();
  commit_local_ops(delete_ops({{"chats", std::string(id)}, {"sessions", std::string(id)}}, hlc));
  return live;
}

std::expected<DeletedSpace, DocError> RegistryDoc::delete_space(std::string_view id) {
  DeletedSpace out;
  out.existed = effective_row("spaces", id).has_value();
  auto chats = read_chats();
  if (!chats) return std::unexpected(chats.error());
  std::vector<std::pair<std::string, std::string>> keys;
  for (const auto& c : *chats) {
    if (c.space_id != id) continue;
    out.chat_ids.push_back(c.id);
    keys.emplace_back("chats", c.id);
    keys.emplace_back("sessions", c.id);
  }
  keys.emplace_back("spaces", std::string(id));
  std::string hlc = tick();
  commit_local_ops(delete_ops(keys, hlc));
  return out;
}

bool RegistryDoc::delete_device(std::string_view id) {
  if (!effective_row("devices", id)) return false;
  std::string hlc = tick();
  commit_local_ops(delete_ops({{"devices", std::string(id)}}, hlc));
  return true;
}

void RegistryDoc::claim_chat(std::string_view id, std::optional<std::string> cwd, std::optional<std::string> space_id,
                             base::UtcTime at) {
  FieldMap set{{"id", encode::text(id)}, {"deviceId", encode::text(device_id_)}, {"createdAt", encode::millis(at)}};
  if (cwd) set.emplace("cwd", encode::text(*cwd));
  if (space_id) set.emplace("spaceId", encode::text(*space_id));
  local_op(std::string(kChats), std::string(id), OpKind::kUpsert, std::move(set));
}

bool RegistryDoc::set_chat_sleep(std::string_view id, std::optional<base::UtcTime> until, base::UtcTime now) {
  if (!effective_row(kChats, id)) return false;
  FieldMap set;
  if (until) {
    set = {{"sleepUntil", encode::millis(*until)}, {"sleptAt", encode::millis(now)}, {"sleepWokeAt", nullptr}};
  } else {
    set = {{"sleepUntil", nullptr}, {"sleptAt", nullptr}, {"sleepWokeAt", nullptr}};
  }
  local_op(std::string(kChats), std::string(id), OpKind::kUpdate, std::move(set));
  return true;
}

std::expected<bool, DocError> RegistryDoc::wake_chat(std::string_view id, base::UtcTime at) {
  auto read = chat(id);
  if (!read) return std::unexpected(read.error());
  if (!*read) return false;
  const auto& sleep = (*read)->sleep;
  if (!sleep || sleep->woke_at || !(at < sleep->until)) return false;
  local_op(std::string(kChats), std::string(id), OpKind::kUpdate, {{"sleepWokeAt", encode::millis(at)}});
  return true;
}

}  // namespace quarn::doc::registry
