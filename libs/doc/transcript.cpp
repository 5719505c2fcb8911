// Transcript entries: writing them into `messages` and reading them back
// through the entry cache.
#include <algorithm>
#include <array>

#include "doc/internal/log.h"
#include "crdt/value_json.h"
#include "doc/internal/proto_json.h"
#include "doc/internal/session_state.h"
#include "doc/internal/stored_json.h"
#include "doc/session_doc.h"

namespace quarn::doc {

namespace {

using internal::strings_value;

std::expected<void, DocError> write_entry_map(crdt::Map& map, const SessionMessageEntry& entry) {
  if (auto r = write_entry_fields(map, entry); !r) return r;
  auto parts = map.insert_list("parts");
  if (!parts) return std::unexpected(internal::to_doc_error(parts.error()));
  for (const auto& part : entry.parts) {
    if (auto r = write_part(*parts, part); !r) return r;
  }
  return {};
}

}  // namespace

std::expected<void, DocError> write_entry_fields(crdt::Map& map, const SessionMessageEntry& entry) {
  QUARN_DOC_TRY(map.insert("id", crdt::Value(entry.id)));
  QUARN_DOC_TRY(map.insert("role", crdt::Value(message_role_text(entry.role))));
  QUARN_DOC_TRY(map.insert("createdAt", crdt::Value(entry.created_at)));
  QUARN_DOC_TRY(map.insert("deviceId", crdt::Value(entry.device_id)));
  if (entry.status) QUARN_DOC_TRY(map.insert("status", crdt::Value(message_status_text(*entry.status))));
  if (entry.continuation_of) QUARN_DOC_TRY(map.insert("continuationOf", crdt::Value(*entry.continuation_of)));
  if (entry.duration_ms) QUARN_DOC_TRY(map.insert("durationMs", crdt::Value(*entry.duration_ms)));
  return {};
}

std::expected<void, DocError> write_part(crdt::List& parts, const MessagePart& part) {
  return internal::write_part_at(parts, parts.len(), part);
}

std::expected<void, DocError> internal::write_part_at(crdt::List& parts, std::size_t index, const MessagePart& part) {
  auto stored = part_to_stored(part);
  if (!stored) return std::unexpected(stored.error());
  const DocPartJson& d = *stored;
  auto map = parts.insert_map(index);
  if (!map) return std::unexpected(internal::to_doc_error(map.error()));
  crdt::Map& m = *map;
  auto text = [&](std::string_view key, const std::optional<std::string>& v) -> std::expected<void, DocError> {
    if (!v) return {};
    auto t = m.insert_text(key);
    if (!t) return std::unexpected(internal::to_doc_error(t.error()));
    if (!v->empty()) QUARN_DOC_TRY(t->insert(0, *v));
    return {};
  };
  QUARN_DOC_TRY(m.insert("id", crdt::Value(d.id)));
  QUARN_DOC_TRY(m.insert("kind", crdt::Value(d.kind)));
  QUARN_DOC_TRY(text("text", d.text));
  QUARN_DOC_TRY(text("reasoning", d.reasoning));
  return internal::write_part_keys(m, d, internal::PartKeys::Create);
}

std::expected<void, DocError> internal::write_part_keys(crdt::Map& m, const DocPartJson& d, PartKeys mode) {
  const bool rewrite = mode == PartKeys::Rewrite;
  // On a rewrite, a key the record lacks is deleted only when the fold of the
  // agent's events owns it, so cleared output or diff statistics do not stay
  // behind. Keys other writers put on the part (the subagent chip, a user's
  // answers) are not the fold's to clear.
  static constexpr std::array<std::string_view, 11> kFoldOwned = {
      "output",   "diff",     "outputRef",       "outputBytes", "diffRef", "diffStats",
      "exitCode", "outputTruncated", "outputLines", "previewPaths", "review"};
  auto put = [&](std::string_view key, bool present, auto&& value) -> std::expected<void, DocError> {
    if (present) {
      QUARN_DOC_TRY(m.insert(key, value()));
    } else if (rewrite && std::ranges::find(kFoldOwned, key) != kFoldOwned.end() && m.get(key)) {
      QUARN_DOC_TRY(m.remove(key));
    }
    return {};
  };
  auto str = [&](std::string_view key, const std::optional<std::string>& v) {
    return put(key, v.has_value(), [&] { return crdt::Value(*v); });
  };
  auto val = [&](std::string_view key, const std::optional<json::Value>& v) {
    return put(key, v.has_value(), [&] { return json_to_doc_value(*v); });
  };
  auto flag = [&](std::string_view key, const std::optional<bool>& v) {
    return put(key, v.has_value(), [&] { return crdt::Value(*v); });
  };
  auto num = [&](std::string_view key, const auto& v) {
    return put(key, v.has_value(), [&] { return json_to_doc_value(json::Value(*v)); });
  };
  QUARN_DOC_TRY(str("path", d.path));
  QUARN_DOC_TRY(str("name", d.name));
  QUARN_DOC_TRY(str("mimeType", d.mime_type));
  QUARN_DOC_TRY(val("call", d.call));
  QUARN_DOC_TRY(flag("isError", d.is_error));
  QUARN_DOC_TRY(val("questions", d.questions));
  QUARN_DOC_TRY(flag("resolved", d.resolved));
  QUARN_DOC_TRY(val("answers", d.answers));
  QUARN_DOC_TRY(str("message", d.message));
  if (!rewrite) {
    // Fork and switch markers get a fresh map, never a rewrite.
    QUARN_DOC_TRY(str("sourceChatId", d.source_chat_id));
    QUARN_DOC_TRY(str("sourceTitle", d.source_title));
    QUARN_DOC_TRY(str("fromProvider", d.from_provider));
    QUARN_DOC_TRY(str("toProvider", d.to_provider));
    QUARN_DOC_TRY(str("fromHarness", d.from_harness));
    QUARN_DOC_TRY(str("toHarness", d.to_harness));
  }
  QUARN_DOC_TRY(str("output", d.output));
  QUARN_DOC_TRY(val("diff", d.diff));
  QUARN_DOC_TRY(str("outputRef", d.output_ref));
  QUARN_DOC_TRY(num("outputBytes", d.output_bytes));
  QUARN_DOC_TRY(str("diffRef", d.diff_ref));
  QUARN_DOC_TRY(val("diffStats", d.diff_stats));
  QUARN_DOC_TRY(str("subagentRef", d.subagent_ref));
  QUARN_DOC_TRY(str("subagentStatus", d.subagent_status));
  QUARN_DOC_TRY(str("subagentTail", d.subagent_tail));
  QUARN_DOC_TRY(put("previewPaths", d.preview_paths.has_value(), [&] { return strings_value(*d.preview_paths); }));
  QUARN_DOC_TRY(num("exitCode", d.exit_code));
  QUARN_DOC_TRY(flag("outputTruncated", d.output_truncated));
  QUARN_DOC_TRY(num("outputLines", d.output_lines));
  QUARN_DOC_TRY(val("review", d.review));
  return {};
}

bool is_subagent_spawn(const crdt::Map& part) {
  auto call = part.get("call");
  if (!call || call->is_container()) return false;
  auto parsed = internal::tool_call_from_json(crdt::value_to_json(*call));
  return parsed && is_agent_tool_call(*parsed);
}

std::expected<void, DocError> SessionDoc::push_message(const SessionMessageEntry& entry) const {
  return insert_message_before_last(0, entry);
}

std::expected<void, DocError> SessionDoc::insert_message_before_last(std::size_t count,
                                                                     const SessionMessageEntry& entry) const {
  auto list = root_list(kMessagesRoot);
  const std::size_t n = list.len();
  const std::size_t index = count >= n ? 0 : n - count;
  auto map = list.insert_map(index);
  if (!map) return std::unexpected(internal::to_doc_error(map.error()));
  if (auto r = write_entry_map(*map, entry); !r) return r;
  commit();
  return {};
}

std::expected<bool, DocError> SessionDoc::set_message_status(std::string_view entry_id, MessageStatus status) const {
  auto list = root_list(kMessagesRoot);
  const auto& doc = *state_->doc;
  for (std::size_t i = 0, n = list.len(); i < n; ++i) {
    auto map = internal::map_at(doc, list, i);
    if (!map || internal::string_under(*map, "id") != entry_id) continue;
    QUARN_DOC_TRY(map->insert("status", crdt::Value(message_status_text(status))));
    commit();
    return true;
  }
  return false;
}

std::expected<bool, DocError> SessionDoc::append_error_part(std::string_view entry_id, std::string_view part_id,
                                                            std::string_view message) const {
  auto list = root_list(kMessagesRoot);
  const auto& doc = *state_->doc;
  for (std::size_t i = 0, n = list.len(); i < n; ++i) {
    auto map = internal::map_at(doc, list, i);
    if (!map || internal::string_under(*map, "id") != entry_id) continue;
    auto parts = internal::list_under(doc, *map, "parts");
    if (!parts) continue;
    for (std::size_t j = 0, m = parts->len(); j < m; ++j) {
      auto part = internal::map_at(doc, *parts, j);
      if (part && internal::string_under(*part, "id") == part_id) return true;
    }
    QUARN_DOC_TRY(write_part(*parts, MessagePart::error(std::string(part_id), std::string(message))));
    commit();
    return true;
  }
  return false;
}

std::optional<crdt::Map> SessionDoc::find_tool_part(std::string_view part_id) const {
  auto list = root_list(kMessagesRoot);
  const auto& doc = *state_->doc;
  for (std::size_t i = list.len(); i-- > 0;) {
    auto map = internal::map_at(doc, list, i);
    if (!map) continue;
    auto parts = internal::list_under(doc, *map, "parts");
    if (!parts) continue;
    for (std::size_t j = 0, m = parts->len(); j < m; ++j) {
      auto part = internal::map_at(doc, *parts, j);
      if (part && internal::string_under(*part, "kind") == "tool" && internal::string_under(*part, "id") == part_id)
        return part;
    }
  }
  return std::nullopt;
}

// ----- reads ----------------------------------------------------------------

std::optional<SessionMessageEntry> SessionDoc::parse_entry_or_skip(const json::Value& value) const {
  auto entry = parse_entry(value);
  if (entry) return std::move(*entry);
  internal::warn("skipping unsalvageable transcript entry",
                             {{"chat", chat_id().value_or(std::string())}, {"error", internal::quoted_content(entry.error())}});
  return std::nullopt;
}

std::vector<SharedEntry> SessionDoc::read_entries_shared() const {
  internal::SessionState& s = *state_;
  auto lock = internal::lock_cache(s, s.entry_cache_mutex);
  auto parse_shared = [&](const json::Value& v) -> std::optional<SharedEntry> {
    auto e = parse_entry_or_skip(v);
    if (!e) return std::nullopt;
    return std::make_shared<const SessionMessageEntry>(std::move(*e));
  };
  return internal::json_list_read(s, lock.owns_lock(), s.entry_cache, *s.entry_changes, root_list(kMessagesRoot),
                                  s.entry_cache_enabled.load(), parse_shared);
}

std::expected<std::vector<SessionMessageEntry>, DocError> SessionDoc::read_entries() const {
  auto shared = read_entries_shared();
  std::vector<SessionMessageEntry> out;
  out.reserve(shared.size());
  for (const auto& e : shared) out.push_back(*e);
  return out;
}

void SessionDoc::forget_cached_entries() const {
  internal::SessionState& s = *state_;
  std::lock_guard lock(s.entry_cache_mutex);
  s.entry_cache.clear();
  s.entry_cache.published_weight = 0;
  s.entry_changes->set_reset();
}

std::expected<std::vector<SessionMessageEntry>, DocError> SessionDoc::read_opening_tail(
    std::size_t part_budget) const {
  const auto& doc = *state_->doc;
  auto list = root_list(kMessagesRoot);
  std::vector<SessionMessageEntry> result;
  std::size_t budget = part_budget;
  std::size_t i = list.len();
  while (budget > 0) {
    std::optional<crdt::Map> map;
    while (i > 0 && !map) map = internal::map_at(doc, list, --i);
    if (!map) break;
    json::Value shallow = crdt::value_to_json(map->get_value());
    if (!shallow.is_object()) shallow = json::Object();
    json::Array parts;
    if (auto plist = internal::list_under(doc, *map, "parts")) {
      const std::size_t n = plist->len();
      const std::size_t k = std::min(n, budget);
      for (std::size_t j = n - k; j < n; ++j) {
        auto v = plist->get(j);
        parts.push_back(v ? internal::deep_json(doc, *v) : json::Value(nullptr));
      }
      budget -= (k == 0 ? 1 : k);
    } else {
      budget -= 1;
    }
    shallow.get_object()["parts"] = std::move(parts);
    if (auto entry = parse_entry(shallow)) result.push_back(std::move(*entry));
  }
  std::reverse(result.begin(), result.end());
  if (!result.empty() && result.front().continuation_of) {
    result.front().id = *result.front().continuation_of;
    result.front().continuation_of.reset();
  }
  return join_continuation_entries(std::move(result));
}

std::expected<TranscriptTail, DocError> SessionDoc::materialize_tail(std::int64_t now_ms, std::size_t limit) const {
  auto entries = read_entries();
  if (!entries) return std::unexpected(entries.error());
  auto joined = join_continuation_entries(std::move(*entries));
  TranscriptTail tail;
  tail.chat_id = chat_id().value_or(std::string());
  tail.total_messages = joined.size();
  const std::size_t n = limit == 0 ? 64 : limit;
  const std::size_t take = std::min(n, joined.size());
  tail.messages.assign(std::make_move_iterator(joined.end() - static_cast<std::ptrdiff_t>(take)),
                       std::make_move_iterator(joined.end()));
  tail.updated_at = now_ms;
  return tail;
}

json::Value tail_to_json(const TranscriptTail& tail) {
  json::Object o;
  o["chatId"] = tail.chat_id;
  o["schemaVersion"] = tail.schema_version;
  json::Array messages;
  messages.reserve(tail.messages.size());
  for (const auto& e : tail.messages) messages.push_back(entry_to_json(e));
  o["messages"] = std::move(messages);
  o["totalMessages"] = tail.total_messages;
  o["updatedAt"] = tail.updated_at;
  return o;
}

}  // namespace quarn::doc
