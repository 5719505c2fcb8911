#include "doc/parts.h"

#include <limits>

#include "doc/internal/codecs.h"
#include "doc/internal/proto_json.h"

namespace quarn::doc {

namespace {

constexpr std::string_view kGeneratedImageUnavailable = "Generated image unavailable";
constexpr std::string_view kVisualUnavailable = "Visual unavailable";

bool accepted_image_type(std::string_view mime) {
  return mime == "image/png" || mime == "image/jpeg" || mime == "image/webp" || mime == "image/gif";
}

json::Array strings_to_json(const std::vector<std::string>& v) {
  json::Array a;
  a.reserve(v.size());
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

}  // namespace

std::string_view subagent_status_text(SubagentStatus status) {
  switch (status) {
    case SubagentStatus::Running:
      return "running";
    case SubagentStatus::Done:
      return "done";
    case SubagentStatus::Failed:
      return "failed";
  }
  return "running";
}

std::optional<SubagentStatus> subagent_status_from_text(std::string_view text) {
  if (text == "running") return SubagentStatus::Running;
  if (text == "done") return SubagentStatus::Done;
  if (text == "failed") return SubagentStatus::Failed;
  return std::nullopt;
}

std::string_view MessagePart::kind() const {
  static constexpr std::string_view kNames[] = {"text",  "image", "visual", "reasoning", "tool",
                                                "input", "error", "fork",   "switch"};
  return kNames[body.index()];
}

bool is_agent_tool_call(const proto::ToolCall& call) { return call.is_agent_call(); }

json::Value part_to_json(const MessagePart& part) {
  json::Object o;
  o["kind"] = part.kind();
  o["id"] = part.id;
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, TextPart> || std::is_same_v<T, ReasoningPart>) {
          o["text"] = b.text;
        } else if constexpr (std::is_same_v<T, ImagePart>) {
          o["path"] = b.path;
          o["name"] = b.name;
          o["mimeType"] = b.mime_type;
        } else if constexpr (std::is_same_v<T, VisualPart>) {
          o["path"] = b.path;
          o["title"] = b.title;
        } else if constexpr (std::is_same_v<T, ToolPart>) {
          o["call"] = internal::tool_call_to_json(b.call);
          o["isError"] = b.is_error;
          o["resolved"] = b.resolved;
          if (b.output) o["output"] = *b.output;
          if (b.diff) o["diff"] = internal::tool_diff_to_json(*b.diff);
          if (b.output_ref) o["outputRef"] = *b.output_ref;
          if (b.output_bytes) o["outputBytes"] = *b.output_bytes;
          if (b.diff_ref) o["diffRef"] = *b.diff_ref;
          if (b.diff_stats) o["diffStats"] = json::to_value(*b.diff_stats);
          if (b.subagent_ref) o["subagentRef"] = *b.subagent_ref;
          if (b.subagent_status) o["subagentStatus"] = subagent_status_text(*b.subagent_status);
          if (b.subagent_tail) o["subagentTail"] = *b.subagent_tail;
          if (!b.preview_paths.empty()) o["previewPaths"] = strings_to_json(b.preview_paths);
          if (b.exit_code) o["exitCode"] = *b.exit_code;
          if (b.output_truncated) o["outputTruncated"] = true;
          if (b.output_lines) o["outputLines"] = *b.output_lines;
          if (b.review) o["review"] = internal::tool_review_to_json(*b.review);
        } else if constexpr (std::is_same_v<T, InputPart>) {
          o["requestId"] = b.request_id;
          o["questions"] = internal::questions_to_json(b.questions);
          o["resolved"] = b.resolved;
          if (b.answers) o["answers"] = internal::answers_to_json(*b.answers);
        } else if constexpr (std::is_same_v<T, ErrorPart>) {
          o["message"] = b.message;
        } else if constexpr (std::is_same_v<T, ForkPart>) {
          o["sourceChatId"] = b.source_chat_id;
          o["sourceTitle"] = b.source_title;
        } else if constexpr (std::is_same_v<T, SwitchPart>) {
          o["from"] = b.from;
          o["to"] = b.to;
          if (b.from_harness) o["fromHarness"] = *b.from_harness;
          if (b.to_harness) o["toHarness"] = *b.to_harness;
        }
      },
      part.body);
  return o;
}

json::Array parts_to_json(const std::vector<MessagePart>& parts) {
  json::Array a;
  a.reserve(parts.size());
  for (const auto& p : parts) a.push_back(part_to_json(p));
  return a;
}

json::Value doc_part_to_json(const DocPartJson& p) { return json::to_value(p); }

std::expected<DocPartJson, std::string> read_doc_part(const json::Value& value) {
  auto r = json::from_value<DocPartJson>(value);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

std::expected<DocPartJson, DocError> part_to_stored(const MessagePart& part) {
  DocPartJson d;
  d.id = part.id;
  d.kind = std::string(part.kind());
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, TextPart>) {
          d.text = b.text;
        } else if constexpr (std::is_same_v<T, ReasoningPart>) {
          d.reasoning = b.text;
        } else if constexpr (std::is_same_v<T, ImagePart>) {
          d.path = b.path;
          d.name = b.name;
          d.mime_type = b.mime_type;
        } else if constexpr (std::is_same_v<T, VisualPart>) {
          d.path = b.path;
          d.name = b.title;
        } else if constexpr (std::is_same_v<T, ToolPart>) {
          d.call = internal::tool_call_to_json(b.call);
          if (b.resolved) d.is_error = b.is_error;
          d.output = b.output;
          d.output_ref = b.output_ref;
          d.output_bytes = b.output_bytes;
          if (b.diff) d.diff = internal::tool_diff_to_json(*b.diff);
          d.diff_ref = b.diff_ref;
          if (b.diff_stats) d.diff_stats = json::to_value(*b.diff_stats);
          d.subagent_ref = b.subagent_ref;
          if (b.subagent_status) d.subagent_status = std::string(subagent_status_text(*b.subagent_status));
          d.subagent_tail = b.subagent_tail;
          if (!b.preview_paths.empty()) d.preview_paths = b.preview_paths;
          d.exit_code = b.exit_code;
          if (b.output_truncated) d.output_truncated = true;
          d.output_lines = b.output_lines;
          if (b.review) d.review = internal::tool_review_to_json(*b.review);
        } else if constexpr (std::is_same_v<T, InputPart>) {
          d.id = b.request_id;
          d.questions = internal::questions_to_json(b.questions);
          d.resolved = b.resolved;
          if (b.answers) d.answers = internal::answers_to_json(*b.answers);
        } else if constexpr (std::is_same_v<T, ErrorPart>) {
          d.message = b.message;
        } else if constexpr (std::is_same_v<T, ForkPart>) {
          d.source_chat_id = b.source_chat_id;
          d.source_title = b.source_title;
        } else if constexpr (std::is_same_v<T, SwitchPart>) {
          d.from_provider = b.from;
          d.to_provider = b.to;
          d.from_harness = b.from_harness;
          d.to_harness = b.to_harness;
        }
      },
      part.body);
  return d;
}

MessagePart image_part_from_stored(std::string id, const std::optional<std::string>& path,
                                   const std::optional<std::string>& name,
                                   const std::optional<std::string>& mime_type) {
  if (path && !path->empty() && name && !name->empty() && mime_type && accepted_image_type(*mime_type)) {
    return {std::move(id), ImagePart{*path, *name, *mime_type}};
  }
  return MessagePart::error(std::move(id), std::string(kGeneratedImageUnavailable));
}

MessagePart part_from_stored(const DocPartJson& s) {
  auto text_or_empty = [](const std::optional<std::string>& v) { return v ? *v : std::string(); };
  const std::string_view kind = s.kind;
  if (kind == "text") return MessagePart::text(s.id, text_or_empty(s.text));
  if (kind == "reasoning") return MessagePart::reasoning(s.id, text_or_empty(s.reasoning));
  if (kind == "image") return image_part_from_stored(s.id, s.path, s.name, s.mime_type);
  if (kind == "visual") {
    if (!s.path || s.path->empty()) return MessagePart::error(s.id, std::string(kVisualUnavailable));
    return {s.id, VisualPart{*s.path, text_or_empty(s.name)}};
  }
  if (kind == "tool") {
    std::optional<proto::ToolCall> call;
    if (s.call) call = internal::tool_call_from_json(*s.call);
    if (!call) return MessagePart::text(s.id, "");
    ToolPart t;
    t.call = std::move(*call);
    t.is_error = s.is_error.value_or(false);
    t.resolved = s.is_error.has_value();
    t.output = s.output;
    t.output_ref = s.output_ref;
    t.output_bytes = s.output_bytes;
    if (s.diff) t.diff = internal::tool_diff_from_json(*s.diff);
    t.diff_ref = s.diff_ref;
    if (s.diff_stats) {
      if (auto stats = json::from_value<std::vector<ToolDiffStat>>(*s.diff_stats)) t.diff_stats = std::move(*stats);
    }
    t.subagent_ref = s.subagent_ref;
    if (s.subagent_status) t.subagent_status = subagent_status_from_text(*s.subagent_status);
    t.subagent_tail = s.subagent_tail;
    if (s.preview_paths) t.preview_paths = *s.preview_paths;
    t.exit_code = s.exit_code;
    t.output_truncated = s.output_truncated.value_or(false);
    t.output_lines = s.output_lines;
    if (s.review) t.review = internal::tool_review_from_json(*s.review);
    return {s.id, std::move(t)};
  }
  if (kind == "input") {
    InputPart in;
    in.request_id = s.id;
    if (s.questions) in.questions = internal::questions_from_json(*s.questions).value_or(std::vector<proto::UserInputQuestion>{});
    in.resolved = s.resolved.value_or(false);
    if (s.answers) in.answers = internal::answers_from_json(*s.answers);
    return {s.id, std::move(in)};
  }
  if (kind == "error") return MessagePart::error(s.id, text_or_empty(s.message));
  if (kind == "fork") return {s.id, ForkPart{text_or_empty(s.source_chat_id), text_or_empty(s.source_title)}};
  if (kind == "switch") {
    return {s.id, SwitchPart{text_or_empty(s.from_provider), text_or_empty(s.to_provider), s.from_harness,
                             s.to_harness}};
  }
  return MessagePart::text(s.id, text_or_empty(s.text));
}

}  // namespace quarn::doc
