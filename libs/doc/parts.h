// Transcript parts: the in-memory part of a transcript entry (MessagePart),
// its stored record (DocPartJson) and the conversions between the two.
//
// A MessagePart is one of nine kinds, each carrying its id and the fields of
// its kind. Two parts are equal only when kind and every field are equal; the
// segment writer relies on that to skip parts that did not change.
//
//   MessagePart p = MessagePart::text("p1", "Hello");
//   auto stored = part_to_stored(p);             // DocPartJson{id, kind, text}
//   MessagePart back = part_from_stored(*stored);
//
// Everything here is a value type; safe to use from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/value.h"
#include "doc/doc_error.h"
#include "proto/tool_call.h"

namespace quarn::doc {

// State of a subagent shown on its tool part.
enum class SubagentStatus { Running, Done, Failed };
std::string_view subagent_status_text(SubagentStatus status);
std::optional<SubagentStatus> subagent_status_from_text(std::string_view text);

// One file's diff statistics.
using ToolDiffStat = proto::ToolDiffStat;

struct TextPart {
  std::string text;
  friend bool operator==(const TextPart&, const TextPart&) = default;
};
struct ImagePart {
  std::string path;
  std::string name;
  std::string mime_type;
  friend bool operator==(const ImagePart&, const ImagePart&) = default;
};
struct VisualPart {
  std::string path;
  std::string title;
  friend bool operator==(const VisualPart&, const VisualPart&) = default;
};
struct ReasoningPart {
  std::string text;
  friend bool operator==(const ReasoningPart&, const ReasoningPart&) = default;
};
struct ToolPart {
  proto::ToolCall call;
  bool is_error = false;
  // True once the tool's result is known.
  bool resolved = false;
  std::optional<std::string> output;
  std::optional<std::string> output_ref;
  std::optional<std::uint64_t> output_bytes;
  std::optional<proto::ToolDiff> diff;
  std::optional<std::string> diff_ref;
  std::optional<std::vector<ToolDiffStat>> diff_stats;
  std::optional<std::string> subagent_ref;
  std::optional<SubagentStatus> subagent_status;
  std::optional<std::string> subagent_tail;
  std::vector<std::string> preview_paths;
  std::optional<std::int32_t> exit_code;
  bool output_truncated = false;
  std::optional<std::uint64_t> output_lines;
  std::optional<proto::ToolReview> review;
  friend bool operator==(const ToolPart&, const ToolPart&) = default;
};
struct InputPart {
  std::string request_id;
  std::vector<proto::UserInputQuestion> questions;
  bool resolved = false;
  std::optional<std::vector<proto::UserInputAnswer>> answers;
  friend bool operator==(const InputPart&, const InputPart&) = default;
};
struct ErrorPart {
  std::string message;
  friend bool operator==(const ErrorPart&, const ErrorPart&) = default;
};
struct ForkPart {
  std::string source_chat_id;
  std::string source_title;
  friend bool operator==(const ForkPart&, const ForkPart&) = default;
};
struct SwitchPart {
  std::string from;
  std::string to;
  std::optional<std::string> from_harness;
  std::optional<std::string> to_harness;
  friend bool operator==(const SwitchPart&, const SwitchPart&) = default;
};

// One part of a transcript entry.
struct MessagePart {
  using Body = std::variant<TextPart, ImagePart, VisualPart, ReasoningPart, ToolPart, InputPart, ErrorPart,
                            ForkPart, SwitchPart>;

  std::string id;
  Body body;

  static MessagePart text(std::string id, std::string text) { return {std::move(id), TextPart{std::move(text)}}; }
  static MessagePart reasoning(std::string id, std::string text) {
    return {std::move(id), ReasoningPart{std::move(text)}};
  }
  static MessagePart error(std::string id, std::string message) {
    return {std::move(id), ErrorPart{std::move(message)}};
  }

  // The kind's tag: "text", "image", "visual", "reasoning", "tool", "input",
  // "error", "fork" or "switch".
  std::string_view kind() const;

  template <class T>
  const T* as() const { return std::get_if<T>(&body); }
  template <class T>
  T* as() { return std::get_if<T>(&body); }

  friend bool operator==(const MessagePart&, const MessagePart&) = default;
};

// The JSON form of a part in which parts travel to clients ("kind" first).
json::Value part_to_json(const MessagePart& part);
json::Array parts_to_json(const std::vector<MessagePart>& parts);

// The stored record of one part: 33 keys, `id` and `kind` required, every
// other key optional. The JSON-valued keys are kept raw and given their
// typed reading only when the part is turned into a MessagePart.
struct DocPartJson {
  std::string id;
  std::string kind;
  std::optional<std::string> path;
  std::optional<std::string> name;
  std::optional<std::string> mime_type;
  std::optional<std::string> text;
  std::optional<std::string> reasoning;
  std::optional<json::Value> call;
  std::optional<bool> is_error;
  std::optional<json::Value> questions;
  std::optional<bool> resolved;
  std::optional<json::Value> answers;
  std::optional<std::string> message;
  std::optional<std::string> source_chat_id;
  std::optional<std::string> source_title;
  std::optional<std::string> from_provider;
  std::optional<std::string> to_provider;
  std::optional<std::string> from_harness;
  std::optional<std::string> to_harness;
  std::optional<std::string> output;
  std::optional<json::Value> diff;
  std::optional<std::string> output_ref;
  std::optional<std::uint64_t> output_bytes;
  std::optional<std::string> diff_ref;
  std::optional<json::Value> diff_stats;
  std::optional<std::string> subagent_ref;
  std::optional<std::string> subagent_status;
  std::optional<std::string> subagent_tail;
  std::optional<std::vector<std::string>> preview_paths;
  std::optional<std::int32_t> exit_code;
  std::optional<bool> output_truncated;
  std::optional<std::uint64_t> output_lines;
  std::optional<json::Value> review;

  friend bool operator==(const DocPartJson&, const DocPartJson&) = default;
};

// Strict reader of a stored part (a JSON object). The error is the reader's
// text ("missing field `kind`", "invalid type: ...").
[[nodiscard]] std::expected<DocPartJson, std::string> read_doc_part(const json::Value& value);
// The stored part as a JSON object, keys in declaration order, absent keys left out.
json::Value doc_part_to_json(const DocPartJson& part);

// Builds the stored record of a part (an Input part is stored under its request id).
[[nodiscard]] std::expected<DocPartJson, DocError> part_to_stored(const MessagePart& part);
// Reads a stored record back into a part; never fails (damaged sub-records are dropped).
MessagePart part_from_stored(const DocPartJson& stored);
// An Image part when path and name are non-empty and the media type is one of
// the four accepted; otherwise the Error part "Generated image unavailable".
MessagePart image_part_from_stored(std::string id, const std::optional<std::string>& path,
                                   const std::optional<std::string>& name,
                                   const std::optional<std::string>& mime_type);

// True for an "mcp" call whose tool is "Agent" or begins with "Agent: ", or an
// "unknown" call whose name is so.
bool is_agent_tool_call(const proto::ToolCall& call);

}  // namespace quarn::doc
