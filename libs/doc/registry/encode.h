// The field sets of the entity rows, shared by the live writes and the seed:
// absent values as null, top-level times as integer milliseconds, sub-records
// as their JSON objects (absent optional keys left out).
#pragma once

#include "doc/registry/row.h"
#include "proto/entities.h"

namespace quarn::doc::registry::encode {

// Milliseconds since the epoch, rounded down.
[[nodiscard]] json::Value millis(base::UtcTime t);
[[nodiscard]] json::Value opt_millis(const std::optional<base::UtcTime>& t);
[[nodiscard]] json::Value opt_text(const std::optional<std::string>& s);
[[nodiscard]] json::Value text(std::string_view s);

[[nodiscard]] json::Value chat_config(const proto::ChatConfig& c);
[[nodiscard]] json::Value source_context(const proto::ConversationSourceContext& c);
[[nodiscard]] json::Value child_kind(const std::optional<proto::ChildKind>& k);
[[nodiscard]] json::Value space_icon(const proto::SpaceIcon& icon);
[[nodiscard]] json::Value background_tasks(const std::vector<proto::BackgroundTask>& tasks);

// The 20 keys of a chat upsert.
[[nodiscard]] FieldMap chat_fields(const proto::Chat& chat);
// The space upsert's keys (`icon` only when the space has one).
[[nodiscard]] FieldMap space_fields(const proto::Space& space, bool with_icon);
[[nodiscard]] FieldMap device_fields(const proto::Device& device);
[[nodiscard]] FieldMap session_fields(const proto::Session& session);

}  // namespace quarn::doc::registry::encode
