#include "doc/meta.h"

#include <limits>

#include "base/json/codec.h"
#include "doc/internal/session_state.h"
#include "doc/session_doc.h"

namespace quarn::json {

template <>
struct Codec<doc::ContextUsage> : Record<doc::ContextUsage> {
  static constexpr std::string_view kName = "ContextUsage";
  static constexpr auto kFields =
      fields(field("tokens", &doc::ContextUsage::tokens), field("window", &doc::ContextUsage::window));
};

template <>
struct Codec<doc::ProviderSessionMark> : Record<doc::ProviderSessionMark> {
  using M = doc::ProviderSessionMark;
  static constexpr std::string_view kName = "ProviderSessionMark";
  static constexpr auto kFields = fields(
      field("sessionId", &M::session_id),
      field("cwd", &M::cwd).or_default(),
      field("seen", &M::seen).or_default().skip_if_none());
};

}  // namespace quarn::json

namespace quarn::doc {

namespace {

constexpr std::string_view kSentBy = "sentBy";
constexpr std::string_view kContextUsage = "contextUsage";
constexpr std::string_view kProviderSessions = "providerSessions";
constexpr std::string_view kProviderSwitched = "providerSwitched";
constexpr std::string_view kForkHistorySession = "forkHistorySession";

// The `at` of a sent-by value: an integer member that fits i64, else 0.
std::int64_t sent_at(const json::Value& v) {
  const auto* o = v.if_object();
  if (!o) return 0;
  const auto* at = o->if_contains("at");
  if (!at) return 0;
  if (at->is_int64()) return at->get_int64();
  if (at->is_uint64() && at->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(at->get_uint64());
  return 0;
}

}  // namespace

std::string context_usage_to_text(const ContextUsage& usage) { return json::to_string(usage); }
json::Value context_usage_to_json(const ContextUsage& usage) { return json::to_value(usage); }
std::expected<ContextUsage, json::DecodeError> context_usage_from_text(std::string_view text) {
  return json::from_str<ContextUsage>(text);
}

std::string provider_sessions_to_text(const std::map<std::string, ProviderSessionMark>& sessions) {
  return json::to_string(sessions);
}
std::expected<std::map<std::string, ProviderSessionMark>, json::DecodeError> provider_sessions_from_text(
    std::string_view text) {
  return json::from_str<std::map<std::string, ProviderSessionMark>>(text);
}

std::string sent_by_to_text(const std::map<std::string, json::Value>& sent_by) { return json::to_string(sent_by); }
std::expected<std::map<std::string, json::Value>, json::DecodeError> sent_by_from_text(std::string_view text) {
  return json::from_str<std::map<std::string, json::Value>>(text);
}

// ----- metadata of a session document ----------------------------------------

std::map<std::string, json::Value> SessionDoc::sent_by() const {
  auto text = internal::string_under(meta_map(), kSentBy);
  if (!text) return {};
  auto r = sent_by_from_text(*text);
  return r ? std::move(*r) : std::map<std::string, json::Value>{};
}

std::expected<void, DocError> SessionDoc::mark_sent_by(std::string_view key, const json::Value& value) const {
  auto map = sent_by();
  map.insert_or_assign(std::string(key), value);
  // Drop the oldest entries, but never the one just recorded: the caller asked
  // for it to be kept, and dropping it would report success for nothing.
  while (map.size() > kSentByLimit) {
    auto victim = map.end();
    for (auto it = map.begin(); it != map.end(); ++it) {
      if (it->first == key) continue;
      if (victim == map.end() || sent_at(it->second) < sent_at(victim->second)) victim = it;
    }
    if (victim == map.end()) break;
    map.erase(victim);
  }
  QUARN_DOC_TRY(meta_map().insert(kSentBy, crdt::Value(sent_by_to_text(map))));
  commit();
  return {};
}

std::optional<ContextUsage> SessionDoc::context_usage() const {
  auto text = internal::string_under(meta_map(), kContextUsage);
  if (!text) return std::nullopt;
  auto r = context_usage_from_text(*text);
  if (!r) return std::nullopt;
  return *r;
}

std::expected<void, DocError> SessionDoc::update_context_usage(std::optional<std::uint64_t> tokens,
                                                               std::optional<std::uint64_t> window) const {
  const ContextUsage stored = context_usage().value_or(ContextUsage{});
  ContextUsage next;
  next.tokens = tokens ? tokens : stored.tokens;
  next.window = (window && *window != 0) ? window : stored.window;
  if (next == stored) return {};
  QUARN_DOC_TRY(meta_map().insert(kContextUsage, crdt::Value(context_usage_to_text(next))));
  commit();
  return {};
}

std::expected<void, DocError> SessionDoc::clear_context_usage() const {
  QUARN_DOC_TRY(meta_map().remove(kContextUsage));
  commit();
  return {};
}

std::map<std::string, ProviderSessionMark> SessionDoc::provider_sessions() const {
  auto text = internal::string_under(meta_map(), kProviderSessions);
  if (!text) return {};
  auto r = provider_sessions_from_text(*text);
  return r ? std::move(*r) : std::map<std::string, ProviderSessionMark>{};
}

std::expected<void, DocError> SessionDoc::set_provider_session(std::string_view harness_key,
                                                               const ProviderSessionMark& mark) const {
  auto sessions = provider_sessions();
  if (auto it = sessions.find(std::string(harness_key)); it != sessions.end() && it->second == mark) return {};
  sessions.insert_or_assign(std::string(harness_key), mark);
  QUARN_DOC_TRY(meta_map().insert(kProviderSessions, crdt::Value(provider_sessions_to_text(sessions))));
  commit();
  return {};
}

bool SessionDoc::provider_switched() const {
  auto v = meta_map().get(kProviderSwitched);
  return v && v->as_bool() && *v->as_bool();
}

std::expected<void, DocError> SessionDoc::mark_provider_switched() const {
  if (provider_switched()) return {};
  QUARN_DOC_TRY(meta_map().insert(kProviderSwitched, crdt::Value(true)));
  commit();
  return {};
}

std::optional<std::string> SessionDoc::fork_history_session() const {
  return internal::string_under(meta_map(), kForkHistorySession);
}

std::expected<void, DocError> SessionDoc::set_fork_history_session(std::string_view session) const {
  if (fork_history_session() == session) return {};
  QUARN_DOC_TRY(meta_map().insert(kForkHistorySession, crdt::Value(session)));
  commit();
  return {};
}

bool SessionDoc::has_subagent_spawn(std::string_view part_id) const {
  auto part = find_tool_part(part_id);
  return part && is_subagent_spawn(*part);
}

std::expected<bool, DocError> SessionDoc::update_subagent_chip(std::string_view part_id,
                                                               const std::optional<std::string>& ref,
                                                               const std::optional<std::string>& status,
                                                               const std::optional<std::string>& tail) const {
  auto part = find_tool_part(part_id);
  if (!part || !is_subagent_spawn(*part)) return false;
  if (ref) QUARN_DOC_TRY(part->insert("subagentRef", crdt::Value(*ref)));
  if (status) QUARN_DOC_TRY(part->insert("subagentStatus", crdt::Value(*status)));
  if (tail) QUARN_DOC_TRY(part->insert("subagentTail", crdt::Value(*tail)));
  commit();
  return true;
}

}  // namespace quarn::doc
