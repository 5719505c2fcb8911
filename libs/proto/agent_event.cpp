#include "proto/agent_event.h"

namespace quarn::proto {

const std::array<std::string_view, 20> AgentEvent::kTypes = {
    "sessionStarted", "textDelta",  "generatedImage", "visual",         "reasoningDelta",
    "assistantMessageCompleted",    "toolCall",       "toolResult",     "toolReviewed",
    "contextUsage",   "planUsage",  "usage",          "availableCommands", "error",
    "inputRequested", "inputResolved", "steered",     "done",           "userMessage",
    "subagent"};

std::string_view AgentEvent::type() const { return kTypes[event.index()]; }

AgentEvent::Subagent::Subagent(std::string parent, AgentEvent inner)
    : parent_tool_use_id(std::move(parent)), event(std::make_unique<AgentEvent>(std::move(inner))) {}

AgentEvent::Subagent::Subagent(const Subagent& other)
    : parent_tool_use_id(other.parent_tool_use_id),
      event(other.event ? std::make_unique<AgentEvent>(*other.event) : nullptr) {}

AgentEvent::Subagent& AgentEvent::Subagent::operator=(const Subagent& other) {
  if (this != &other) *this = Subagent(other);
  return *this;
}

bool operator==(const AgentEvent::Subagent& a, const AgentEvent::Subagent& b) {
  if (a.parent_tool_use_id != b.parent_tool_use_id) return false;
  if (!a.event || !b.event) return !a.event && !b.event;
  return *a.event == *b.event;
}

}  // namespace quarn::proto

namespace quarn::json {

using E = proto::AgentEvent;

#define QUARN_EVENT_VARIANT(V, ...)                                           \
  template <>                                                                 \
  struct Codec<E::V> : Record<E::V> {                                         \
    using T = E::V;                                                           \
    static constexpr std::string_view kName = #V;                             \
    static constexpr std::string_view kExpecting = "struct variant AgentEvent::" #V; \
    static constexpr auto kFields = fields(__VA_ARGS__);                             \
  };

QUARN_EVENT_VARIANT(SessionStarted, field("harness", &T::harness), field("model", &T::model),
                    field("tools", &T::tools), field("cwd", &T::cwd), field("sessionId", &T::session_id),
                    field("assistantMessageId", &T::assistant_message_id))
QUARN_EVENT_VARIANT(TextDelta, field("text", &T::text))
QUARN_EVENT_VARIANT(GeneratedImage, field("id", &T::id), field("path", &T::path), field("name", &T::name),
                    field("mimeType", &T::mime_type))
QUARN_EVENT_VARIANT(Visual, field("id", &T::id), field("path", &T::path), field("title", &T::title))
QUARN_EVENT_VARIANT(ReasoningDelta, field("text", &T::text))
QUARN_EVENT_VARIANT(AssistantMessageCompleted, field("assistantMessageId", &T::assistant_message_id))
QUARN_EVENT_VARIANT(ToolCall, field("id", &T::id), field("call", &T::call))
QUARN_EVENT_VARIANT(ToolResult, field("id", &T::id), field("isError", &T::is_error),
                    field("output", &T::output).skip_if_none(), field("diff", &T::diff).skip_if_none(),
                    field("previewPaths", &T::preview_paths).or_default().skip_if_empty(),
                    field("exitCode", &T::exit_code).skip_if_none())
QUARN_EVENT_VARIANT(ToolReviewed, field("id", &T::id), field("review", &T::review))
QUARN_EVENT_VARIANT(ContextUsage, field("tokens", &T::tokens), field("window", &T::window))
QUARN_EVENT_VARIANT(PlanUsage, field("windows", &T::windows), field("planLabel", &T::plan_label).skip_if_none())
QUARN_EVENT_VARIANT(Usage, field("inputTokens", &T::input_tokens), field("outputTokens", &T::output_tokens))
QUARN_EVENT_VARIANT(AvailableCommands, field("commands", &T::commands))
QUARN_EVENT_VARIANT(Error, field("message", &T::message))
QUARN_EVENT_VARIANT(InputRequested, field("requestId", &T::request_id), field("questions", &T::questions))
QUARN_EVENT_VARIANT(InputResolved, field("requestId", &T::request_id), field("answers", &T::answers).skip_if_none())
QUARN_EVENT_VARIANT(Steered, field("assistantMessageId", &T::assistant_message_id),
                    field("nextAssistantMessageId", &T::next_assistant_message_id))
QUARN_EVENT_VARIANT(Done, field("status", &T::status), field("result", &T::result), field("error", &T::error),
                    field("sessionId", &T::session_id))
QUARN_EVENT_VARIANT(UserMessage, field("text", &T::text))

#undef QUARN_EVENT_VARIANT

// The nested event is boxed; read and written through this stand-in.
struct SubagentFields {
  std::string parent_tool_use_id;
  Value event;
};

template <>
struct Codec<SubagentFields> : Record<SubagentFields> {
  static constexpr std::string_view kName = "Subagent";
  static constexpr std::string_view kExpecting = "struct variant AgentEvent::Subagent";
  static constexpr auto kFields = fields(field("parentToolUseId", &SubagentFields::parent_tool_use_id),
                                         field("event", &SubagentFields::event));
};

namespace {

Result<E> read_subagent(const In& in) {
  auto fields = read_tagged_body<SubagentFields>(in);
  if (!fields) return std::unexpected(std::move(fields.error()));
  // Read the inner event from the original node so errors keep their place.
  Value storage;
  In body = tagged_body(in, storage);
  const Value* inner = nullptr;
  if (body->is_object()) {
    inner = body->get_object().if_contains("event");
  } else if (body->get_array().size() > 1) {
    inner = &body->get_array()[1];
  }
  auto event = Codec<E>::read(inner != nullptr ? body.child(*inner) : In(fields->event));
  if (!event) return std::unexpected(std::move(event.error()));
  return E{E::Subagent(std::move(fields->parent_tool_use_id), std::move(*event))};
}

template <std::size_t I>
Result<E> read_variant(const In& in, std::size_t index) {
  if constexpr (I + 1 < std::variant_size_v<E::Variant>) {
    if (index == I) {
      using V = std::variant_alternative_t<I, E::Variant>;
      auto r = read_tagged_body<V>(in);
      if (!r) return std::unexpected(std::move(r.error()));
      return E{E::Variant(std::in_place_index<I>, std::move(*r))};
    }
    return read_variant<I + 1>(in, index);
  } else {
    return read_subagent(in);
  }
}

}  // namespace

Result<E> Codec<E>::read(const In& in) {
  auto tag = read_tag(in, "type", E::kTypes, "AgentEvent");
  if (!tag) return std::unexpected(std::move(tag.error()));
  return read_variant<0>(in, *tag);
}

Value Codec<E>::write(const E& e) {
  return std::visit(
      [&](const auto& v) {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<V, E::Subagent>) {
          Object body;
          body.emplace("parentToolUseId", String(v.parent_tool_use_id));
          body.emplace("event", v.event ? Codec<E>::write(*v.event) : Value(nullptr));
          return write_tagged("type", e.type(), Value(std::move(body)));
        } else {
          return write_tagged("type", e.type(), Record<V>::write(v));
        }
      },
      e.event);
}

}  // namespace quarn::json

QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::AgentUsageWindow)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::SlashCommand)
