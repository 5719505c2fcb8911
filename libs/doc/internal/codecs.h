// Record codecs of the session document's stored and exchanged records.
// Included only by the library's own sources (the codec templates are heavy).
#pragma once

#include <array>
#include <tuple>
#include <utility>

#include "base/json/codec.h"
#include "doc/entry.h"
#include "doc/parts.h"

namespace quarn::doc::internal {

// The strict form of a stored entry, as read from the document.
struct RawEntry {
  std::string id;
  MessageRole role = MessageRole::User;
  std::vector<DocPartJson> parts;
  std::int64_t created_at = 0;
  std::string device_id;
  std::optional<MessageStatus> status;
  std::optional<std::string> continuation_of;
  std::optional<std::int64_t> duration_ms;
};

}  // namespace quarn::doc::internal

namespace quarn::json {

template <>
struct Codec<doc::MessageRole> : EnumCodec<doc::MessageRole> {
  static constexpr std::array kNames = {std::pair{doc::MessageRole::User, std::string_view("user")},
                                        std::pair{doc::MessageRole::Assistant, std::string_view("assistant")},
                                        std::pair{doc::MessageRole::System, std::string_view("system")}};
};

template <>
struct Codec<doc::MessageStatus> : EnumCodec<doc::MessageStatus> {
  static constexpr std::array kNames = {std::pair{doc::MessageStatus::Streaming, std::string_view("streaming")},
                                        std::pair{doc::MessageStatus::Complete, std::string_view("complete")},
                                        std::pair{doc::MessageStatus::Aborted, std::string_view("aborted")}};
};

template <>
struct Codec<doc::DocPartJson> : Record<doc::DocPartJson> {
  using P = doc::DocPartJson;
  static constexpr std::string_view kName = "DocPartJson";
  static constexpr auto kFields = fields(
      field("id", &P::id),
      field("kind", &P::kind),
      field("path", &P::path).skip_if_none(),
      field("name", &P::name).skip_if_none(),
      field("mimeType", &P::mime_type).skip_if_none(),
      field("text", &P::text).skip_if_none(),
      field("reasoning", &P::reasoning).skip_if_none(),
      field("call", &P::call).skip_if_none(),
      field("isError", &P::is_error).skip_if_none(),
      field("questions", &P::questions).skip_if_none(),
      field("resolved", &P::resolved).skip_if_none(),
      field("answers", &P::answers).skip_if_none(),
      field("message", &P::message).skip_if_none(),
      field("sourceChatId", &P::source_chat_id).skip_if_none(),
      field("sourceTitle", &P::source_title).skip_if_none(),
      field("fromProvider", &P::from_provider).skip_if_none(),
      field("toProvider", &P::to_provider).skip_if_none(),
      field("fromHarness", &P::from_harness).skip_if_none(),
      field("toHarness", &P::to_harness).skip_if_none(),
      field("output", &P::output).skip_if_none(),
      field("diff", &P::diff).skip_if_none(),
      field("outputRef", &P::output_ref).skip_if_none(),
      field("outputBytes", &P::output_bytes).skip_if_none(),
      field("diffRef", &P::diff_ref).skip_if_none(),
      field("diffStats", &P::diff_stats).skip_if_none(),
      field("subagentRef", &P::subagent_ref).skip_if_none(),
      field("subagentStatus", &P::subagent_status).skip_if_none(),
      field("subagentTail", &P::subagent_tail).skip_if_none(),
      field("previewPaths", &P::preview_paths).skip_if_none(),
      field("exitCode", &P::exit_code).skip_if_none(),
      field("outputTruncated", &P::output_truncated).skip_if_none(),
      field("outputLines", &P::output_lines).skip_if_none(),
      field("review", &P::review).skip_if_none());
};

template <>
struct Codec<doc::internal::RawEntry> : Record<doc::internal::RawEntry> {
  using E = doc::internal::RawEntry;
  static constexpr std::string_view kName = "RawEntry";
  static constexpr auto kFields = fields(
      field("id", &E::id),
      field("role", &E::role),
      field("parts", &E::parts).or_default(),
      field("createdAt", &E::created_at),
      field("deviceId", &E::device_id),
      field("status", &E::status),
      field("continuationOf", &E::continuation_of),
      field("durationMs", &E::duration_ms));
};

}  // namespace quarn::json
