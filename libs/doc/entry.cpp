#include "doc/entry.h"

#include <limits>

#include "base/hash.h"
#include "base/json/writer.h"
#include "doc/internal/log.h"
#include "doc/internal/codecs.h"
#include "doc/internal/proto_json.h"
#include "doc/internal/stored_json.h"

namespace quarn::doc {

namespace {

using internal::as_i64;
using internal::as_string;

SessionMessageEntry from_raw(internal::RawEntry raw) {
  SessionMessageEntry e;
  e.id = std::move(raw.id);
  e.role = raw.role;
  e.parts.reserve(raw.parts.size());
  for (const auto& p : raw.parts) e.parts.push_back(part_from_stored(p));
  e.created_at = raw.created_at;
  e.device_id = std::move(raw.device_id);
  e.status = raw.status;
  e.continuation_of = std::move(raw.continuation_of);
  e.duration_ms = raw.duration_ms;
  return e;
}

// Rebuilds a part object that failed the strict read from the keys that can
// still be read; absent when nothing usable is left.
std::optional<MessagePart> salvage_part(const json::Object& o, std::string id) {
  auto get = [&](std::string_view key) { return o.if_contains(key); };
  if (const auto* kind = get("kind"); kind && kind->is_string() && kind->get_string() == "image") {
    return image_part_from_stored(std::move(id), as_string(get("path")), as_string(get("name")),
                                  as_string(get("mimeType")));
  }
  if (auto r = as_string(get("reasoning"))) return MessagePart::reasoning(std::move(id), std::move(*r));
  if (auto t = as_string(get("text"))) return MessagePart::text(std::move(id), std::move(*t));
  if (const auto* call_value = get("call")) {
    if (auto call = internal::tool_call_from_json(*call_value)) {
      ToolPart t;
      t.call = std::move(*call);
      const auto* is_error = get("isError");
      t.is_error = is_error && is_error->is_bool() ? is_error->get_bool() : false;
      const auto* resolved = get("resolved");
      t.resolved = resolved && resolved->is_bool() ? resolved->get_bool() : true;
      t.output = as_string(get("output"));
      if (auto paths = internal::as_strings(get("previewPaths"))) t.preview_paths = std::move(*paths);
      if (auto code = as_i64(get("exitCode"));
          code && *code >= std::numeric_limits<std::int32_t>::min() && *code <= std::numeric_limits<std::int32_t>::max())
        t.exit_code = static_cast<std::int32_t>(*code);
      const auto* truncated = get("outputTruncated");
      t.output_truncated = truncated && truncated->is_bool() ? truncated->get_bool() : false;
      if (const auto* lines = get("outputLines")) {
        if (lines->is_uint64()) t.output_lines = lines->get_uint64();
        if (lines->is_int64() && lines->get_int64() >= 0) t.output_lines = static_cast<std::uint64_t>(lines->get_int64());
      }
      if (const auto* review = get("review")) t.review = internal::tool_review_from_json(*review);
      return MessagePart{std::move(id), std::move(t)};
    }
  }
  if (auto m = as_string(get("message"))) return MessagePart::error(std::move(id), std::move(*m));
  return std::nullopt;
}

}  // namespace

std::string_view message_role_text(MessageRole role) { return json::Codec<MessageRole>::name_of(role); }
std::optional<MessageRole> message_role_from_text(std::string_view text) {
  return json::Codec<MessageRole>::parse(text);
}
std::string_view message_status_text(MessageStatus status) { return json::Codec<MessageStatus>::name_of(status); }
std::optional<MessageStatus> message_status_from_text(std::string_view text) {
  return json::Codec<MessageStatus>::parse(text);
}

json::Value entry_to_json(const SessionMessageEntry& e) {
  json::Object o;
  o["id"] = e.id;
  o["role"] = message_role_text(e.role);
  o["parts"] = parts_to_json(e.parts);
  o["createdAt"] = e.created_at;
  o["deviceId"] = e.device_id;
  if (e.status) o["status"] = message_status_text(*e.status);
  if (e.continuation_of) o["continuationOf"] = *e.continuation_of;
  if (e.duration_ms) o["durationMs"] = *e.duration_ms;
  return o;
}

std::uint64_t entry_fingerprint(const json::Value& value) {
  base::SipHasher13 h;
  // Stored values are never deeper than the writer takes; should one be, its
  // fingerprint is that of the empty text.
  h.write_str(json::try_write(value).value_or(std::string()));
  return h.finish();
}

std::expected<SessionMessageEntry, std::string> parse_entry(const json::Value& value) {
  auto strict = json::from_value<internal::RawEntry>(value);
  if (strict) return from_raw(std::move(*strict));
  std::string error = strict.error().text();
  const auto* obj = value.if_object();
  if (!obj) return std::unexpected(std::move(error));

  auto get = [&](std::string_view key) { return obj->if_contains(key); };
  SessionMessageEntry e;
  if (auto id = as_string(get("id"))) {
    e.id = std::move(*id);
  } else {
    e.id = fmt::format("recovered-{:x}", entry_fingerprint(value));
  }
  e.role = MessageRole::Assistant;
  if (const auto* role = get("role"); role && role->is_string()) {
    if (auto r = message_role_from_text(role->get_string())) e.role = *r;
  }
  std::size_t dropped = 0;
  if (const auto* parts = get("parts"); parts && parts->is_array()) {
    std::size_t i = 0;
    for (const auto& element : parts->get_array()) {
      const std::size_t index = i++;
      if (auto stored = json::from_value<DocPartJson>(element)) {
        e.parts.push_back(part_from_stored(*stored));
        continue;
      }
      const auto* po = element.if_object();
      if (!po) {
        ++dropped;
        continue;
      }
      std::string part_id;
      if (auto pid = as_string(po->if_contains("id"))) {
        part_id = std::move(*pid);
      } else {
        part_id = e.id + "#recovered-" + std::to_string(index);
      }
      if (auto part = salvage_part(*po, std::move(part_id))) {
        e.parts.push_back(std::move(*part));
      } else {
        ++dropped;
      }
    }
  }
  internal::warn("transcript entry failed strict parse; salvaged",
                             {{"entry", e.id},
                              {"error", internal::quoted_content(error)},
                              {"salvaged_parts", e.parts.size()},
                              {"dropped_parts", dropped}});
  e.created_at = as_i64(get("createdAt")).value_or(0);
  e.device_id = as_string(get("deviceId")).value_or(std::string());
  if (const auto* status = get("status"); status && status->is_string()) {
    e.status = message_status_from_text(status->get_string());
  }
  e.continuation_of = as_string(get("continuationOf"));
  e.duration_ms = as_i64(get("durationMs"));
  return e;
}

}  // namespace quarn::doc
