#include "proto/tool_call.h"

#include "base/text.h"

namespace quarn::json {

using TC = proto::ToolCall;

template <>
struct Codec<TC::Exec> : Record<TC::Exec> {
  static constexpr std::string_view kName = "Exec";
  static constexpr std::string_view kExpecting = "struct variant ToolCall::Exec";
  static constexpr auto kFields = fields(field("command", &TC::Exec::command));
};
template <>
struct Codec<TC::ReadFile> : Record<TC::ReadFile> {
  static constexpr std::string_view kName = "ReadFile";
  static constexpr std::string_view kExpecting = "struct variant ToolCall::ReadFile";
  static constexpr auto kFields = fields(field("path", &TC::ReadFile::path));
};
template <>
struct Codec<TC::WriteFile> : Record<TC::WriteFile> {
  static constexpr std::string_view kName = "WriteFile";
  static constexpr std::string_view kExpecting = "struct variant ToolCall::WriteFile";
  static constexpr auto kFields =
      fields(field("path", &TC::WriteFile::path), field("content", &TC::WriteFile::content).skip_if_none());
};
template <>
struct Codec<TC::EditFile> : Record<TC::EditFile> {
  static constexpr std::string_view kName = "EditFile";
  static constexpr std::string_view kExpecting = "struct variant ToolCall::EditFile";
  static constexpr auto kFields = fields(field("path", &TC::EditFile::path),
                                         field("old_string", &TC::EditFile::old_string).skip_if_none(),
                                         field("new_string", &TC::EditFile::new_string).skip_if_none());
};
template <>
struct Codec<TC::ApplyPatch> : Record<TC::ApplyPatch> {
  static constexpr std::string_view kName = "ApplyPatch";
  static constexpr std::string_view kExpecting = "struct variant ToolCall::ApplyPatch";
  static constexpr auto kFields = fields(field("path", &TC::ApplyPatch::path).skip_if_none());
};
template <>
struct Codec<TC::Search> : Record<TC::Search> {
  static constexpr std::string_view kName = "Search";
  static constexpr std::string_view kExpecting = "struct variant ToolCall::Search";
  static constexpr auto kFields =
      fields(field("pattern", &TC::Search::pattern), field("path", &TC::Search::path).skip_if_none());
};
template <>
struct Codec<TC::Glob> : Record<TC::Glob> {
  static constexpr std::string_view kName = "Glob";
  static constexpr std::string_view kExpecting = "struct variant ToolCall::Glob";
  static constexpr auto kFields = fields(field("pattern", &TC::Glob::pattern));
};
template <>
struct Codec<TC::WebFetch> : Record<TC::WebFetch> {
  static constexpr std::string_view kName = "WebFetch";
  static constexpr std::string_view kExpecting = "struct variant ToolCall::WebFetch";
  static constexpr auto kFields =
      fields(field("url", &TC::WebFetch::url), field("prompt", &TC::WebFetch::prompt).skip_if_none());
};
template <>
struct Codec<TC::WebSearch> : Record<TC::WebSearch> {
  static constexpr std::string_view kName = "WebSearch";
  static constexpr std::string_view kExpecting = "struct variant ToolCall::WebSearch";
  static constexpr auto kFields = fields(field("query", &TC::WebSearch::query));
};
template <>
struct Codec<TC::Todo> : Record<TC::Todo> {
  static constexpr std::string_view kName = "Todo";
  static constexpr std::string_view kExpecting = "struct variant ToolCall::Todo";
  static constexpr auto kFields = fields(field("items", &TC::Todo::items).or_default());
};
template <>
struct Codec<TC::Mcp> : Record<TC::Mcp> {
  static constexpr std::string_view kName = "Mcp";
  static constexpr std::string_view kExpecting = "struct variant ToolCall::Mcp";
  static constexpr auto kFields = fields(field("server", &TC::Mcp::server), field("tool", &TC::Mcp::tool),
                                         field("input", &TC::Mcp::input).skip_if_none());
};
template <>
struct Codec<TC::Unknown> : Record<TC::Unknown> {
  static constexpr std::string_view kName = "Unknown";
  static constexpr std::string_view kExpecting = "struct variant ToolCall::Unknown";
  static constexpr auto kFields =
      fields(field("name", &TC::Unknown::name), field("input", &TC::Unknown::input).skip_if_none());
};

namespace {

template <std::size_t I>
Result<TC> read_kind(const In& in, std::size_t index) {
  if constexpr (I < std::variant_size_v<TC::Kind>) {
    if (index == I) {
      using V = std::variant_alternative_t<I, TC::Kind>;
      auto r = read_tagged_body<V>(in);
      if (!r) return std::unexpected(std::move(r.error()));
      return TC{TC::Kind(std::in_place_index<I>, std::move(*r))};
    }
    return read_kind<I + 1>(in, index);
  } else {
    return std::unexpected(in.error("unknown tool call kind"));
  }
}

}  // namespace

Result<TC> Codec<TC>::read(const In& in) {
  auto tag = read_tag(in, "kind", TC::kKinds, "ToolCall");
  if (!tag) return std::unexpected(std::move(tag.error()));
  return read_kind<0>(in, *tag);
}

Value Codec<TC>::write(const TC& call) {
  return std::visit(
      [&](const auto& v) {
        using V = std::remove_cvref_t<decltype(v)>;
        return write_tagged("kind", call.kind_name(), Record<V>::write(v));
      },
      call.kind);
}

}  // namespace quarn::json

QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::TodoItem)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::ToolDiff)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::ToolDiffStat)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::ToolReview)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::UserInputQuestion)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::UserInputAnswer)

namespace quarn::proto {
namespace {

bool is_agent_name(std::string_view name) { return name == "Agent" || name.starts_with("Agent: "); }

constexpr std::string_view kModelKeys[] = {"model", "modelId", "model_id", "subagent_model", "subagent_type"};

}  // namespace

std::string_view ToolCall::kind_name() const { return kKinds[kind.index()]; }

bool ToolCall::is_agent_call() const {
  if (const auto* m = std::get_if<Mcp>(&kind)) return is_agent_name(m->tool);
  if (const auto* u = std::get_if<Unknown>(&kind)) return is_agent_name(u->name);
  return false;
}

std::optional<json::Value> agent_input_summary(const ToolCall& call) {
  const std::optional<json::Value>* input = nullptr;
  if (const auto* m = std::get_if<ToolCall::Mcp>(&call.kind)) input = &m->input;
  if (const auto* u = std::get_if<ToolCall::Unknown>(&call.kind)) input = &u->input;
  if (input == nullptr || !call.is_agent_call() || !*input) return std::nullopt;
  json::Object out;
  if (const auto* obj = (*input)->if_object()) {
    for (auto key : kModelKeys) {
      const auto* v = obj->if_contains(key);
      if (v == nullptr || !v->is_string()) continue;
      std::string_view trimmed = base::trim(std::string_view(v->get_string()));
      if (!trimmed.empty()) out.emplace(key, json::String(trimmed));
    }
  }
  if (out.empty()) return std::nullopt;
  return json::Value(std::move(out));
}

ToolCall sanitize_tool_call(const ToolCall& call) {
  ToolCall out = call;
  std::visit(
      [&](auto& v) {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<V, ToolCall::WriteFile>) {
          v.content.reset();
        } else if constexpr (std::is_same_v<V, ToolCall::EditFile>) {
          v.old_string.reset();
          v.new_string.reset();
        } else if constexpr (std::is_same_v<V, ToolCall::WebFetch>) {
          v.prompt.reset();
        } else if constexpr (std::is_same_v<V, ToolCall::Mcp> || std::is_same_v<V, ToolCall::Unknown>) {
          v.input = agent_input_summary(call);
        }
      },
      out.kind);
  return out;
}

std::optional<std::vector<ToolDiffStat>> read_diff_stats(const json::Value& value) {
  auto stats = json::from_value<std::vector<ToolDiffStat>>(value);
  if (!stats) return std::nullopt;
  return std::move(*stats);
}

namespace {

TodoStatus cursor_status_word(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return TodoStatus::kPending;
  std::string_view s = v->get_string();
  if (s == "done" || s == "complete" || s == "completed") return TodoStatus::kCompleted;
  if (s == "active" || s == "inProgress" || s == "in_progress" || s == "in-progress") return TodoStatus::kInProgress;
  return TodoStatus::kPending;
}

}  // namespace

std::vector<TodoItem> cursor_todo_items(std::span<const json::Value> entries) {
  std::vector<TodoItem> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    TodoItem item;
    if (const auto* obj = entry.if_object()) {
      const auto* completed = obj->if_contains("completed");
      TodoStatus status = completed != nullptr && completed->is_bool() && completed->get_bool()
                              ? TodoStatus::kCompleted
                              : cursor_status_word(obj->if_contains("status"));
      const auto* text = obj->if_contains("content");
      if (text == nullptr) text = obj->if_contains("text");
      if (text != nullptr && text->is_string()) item.text = std::string(text->get_string());
      item.done = status == TodoStatus::kCompleted;
      if (status == TodoStatus::kInProgress) item.status = TodoStatus::kInProgress;
    }
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<TodoItem> codex_todo_items(std::span<const json::Value> entries) {
  std::vector<TodoItem> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    TodoItem item;
    if (const auto* obj = entry.if_object()) {
      const auto* done = obj->if_contains("completed");
      if (done == nullptr) done = obj->if_contains("done");
      item.done = done != nullptr && done->is_bool() && done->get_bool();
      const auto* text = obj->if_contains("text");
      if (text != nullptr && text->is_string()) item.text = std::string(text->get_string());
    }
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace quarn::proto
