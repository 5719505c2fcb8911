// The one event model of the system: what every harness reports of a turn.
//
// JSON: one object per event, tagged by "type" (written first), then the
// variant's fields in a fixed order. The run journal stores one per line.
//
//   AgentEvent e{AgentEvent::Done{DoneStatus::kCompleted}};
//   json::to_string(e)
//   // {"type":"done","status":"completed","result":null,"error":null,"sessionId":null}
//
// Plain values: copy freely (a sub-agent event copies its inner event), one
// owner at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/time.h"
#include "proto/json_support.h"
#include "proto/tool_call.h"

namespace quarn::proto {

enum class DoneStatus : uint8_t { kCompleted, kInterrupted, kErrored };

// One usage window of a subscription plan.
struct AgentUsageWindow {
  std::string label;
  float used_fraction = 0;  // 1.0 is all of it; not finite is written as null
  std::optional<base::UtcTime> resets_at;
  friend bool operator==(const AgentUsageWindow&, const AgentUsageWindow&) = default;
};

// A command the agent offers.
struct SlashCommand {
  std::string name;
  std::string description;
  std::optional<std::string> input_hint;
  friend bool operator==(const SlashCommand&, const SlashCommand&) = default;
};

// An image a tool returned; kept in memory only, never written.
struct ToolResultImage {
  std::string mime_type;
  std::string data_base64;
  friend bool operator==(const ToolResultImage&, const ToolResultImage&) = default;
};

struct AgentEvent;

struct AgentEvent {
  struct SessionStarted {
    HarnessId harness;
    std::string model;
    std::vector<std::string> tools;
    std::string cwd;
    std::string session_id;
    std::string assistant_message_id;
    friend bool operator==(const SessionStarted&, const SessionStarted&) = default;
  };
  struct TextDelta {
    std::string text;
    friend bool operator==(const TextDelta&, const TextDelta&) = default;
  };
  struct GeneratedImage {
    std::string id;
    std::string path;
    std::string name;
    std::string mime_type;
    friend bool operator==(const GeneratedImage&, const GeneratedImage&) = default;
  };
  struct Visual {
    std::string id;
    std::string path;
    std::string title;
    friend bool operator==(const Visual&, const Visual&) = default;
  };
  struct ReasoningDelta {
    std::string text;
    friend bool operator==(const ReasoningDelta&, const ReasoningDelta&) = default;
  };
  struct AssistantMessageCompleted {
    std::string assistant_message_id;
    friend bool operator==(const AssistantMessageCompleted&, const AssistantMessageCompleted&) = default;
  };
  struct ToolCall {
    std::string id;
    ::quarn::proto::ToolCall call;
    friend bool operator==(const ToolCall&, const ToolCall&) = default;
  };
  struct ToolResult {
    std::string id;
    bool is_error = false;
    std::optional<std::string> output;
    std::optional<ToolDiff> diff;
    std::vector<std::string> preview_paths;
    std::optional<int32_t> exit_code;
    std::vector<ToolResultImage> images;  // not part of the wire form
    friend bool operator==(const ToolResult&, const ToolResult&) = default;
  };
  struct ToolReviewed {
    std::string id;
    ToolReview review;
    friend bool operator==(const ToolReviewed&, const ToolReviewed&) = default;
  };
  struct ContextUsage {
    std::optional<uint64_t> tokens;
    std::optional<uint64_t> window;
    friend bool operator==(const ContextUsage&, const ContextUsage&) = default;
  };
  struct PlanUsage {
    std::vector<AgentUsageWindow> windows;
    std::optional<std::string> plan_label;
    friend bool operator==(const PlanUsage&, const PlanUsage&) = default;
  };
  struct Usage {
    uint64_t input_tokens = 0;
    uint64_t output_tokens = 0;
    friend bool operator==(const Usage&, const Usage&) = default;
  };
  struct AvailableCommands {
    std::vector<SlashCommand> commands;
    friend bool operator==(const AvailableCommands&, const AvailableCommands&) = default;
  };
  struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
  };
  struct InputRequested {
    std::string request_id;
    std::vector<UserInputQuestion> questions;
    friend bool operator==(const InputRequested&, const InputRequested&) = default;
  };
  struct InputResolved {
    std::string request_id;
    std::optional<std::vector<UserInputAnswer>> answers;
    friend bool operator==(const InputResolved&, const InputResolved&) = default;
  };
  struct Steered {
    std::optional<std::string> assistant_message_id;
    std::optional<std::string> next_assistant_message_id;
    friend bool operator==(const Steered&, const Steered&) = default;
  };
  struct Done {
    DoneStatus status = DoneStatus::kCompleted;
    std::optional<std::string> result;
    std::optional<std::string> error;
    std::optional<std::string> session_id;
    friend bool operator==(const Done&, const Done&) = default;
  };
  struct UserMessage {
    std::string text;
    friend bool operator==(const UserMessage&, const UserMessage&) = default;
  };
  // An event of a sub-agent started by the parent's tool call.
  struct Subagent {
    std::string parent_tool_use_id;
    std::unique_ptr<AgentEvent> event;  // never null once read or built

    Subagent() = default;
    Subagent(std::string parent, AgentEvent inner);
    Subagent(const Subagent& other);
    Subagent& operator=(const Subagent& other);
    Subagent(Subagent&&) noexcept = default;
    Subagent& operator=(Subagent&&) noexcept = default;
    friend bool operator==(const Subagent& a, const Subagent& b);
  };

  using Variant = std::variant<SessionStarted, TextDelta, GeneratedImage, Visual, ReasoningDelta,
                               AssistantMessageCompleted, ToolCall, ToolResult, ToolReviewed, ContextUsage, PlanUsage,
                               Usage, AvailableCommands, Error, InputRequested, InputResolved, Steered, Done,
                               UserMessage, Subagent>;
  Variant event;

  // The "type" tags in variant order.
  static const std::array<std::string_view, 20> kTypes;

  // The "type" tag of this event.
  [[nodiscard]] std::string_view type() const;

  friend bool operator==(const AgentEvent&, const AgentEvent&) = default;
};

}  // namespace quarn::proto

namespace quarn::json {

template <>
struct Codec<proto::DoneStatus> : EnumCodec<proto::DoneStatus> {
  using E = proto::DoneStatus;
  static constexpr std::array kNames = {std::pair{E::kCompleted, std::string_view("completed")},
                                        std::pair{E::kInterrupted, std::string_view("interrupted")},
                                        std::pair{E::kErrored, std::string_view("errored")}};
};

template <>
struct Codec<proto::AgentUsageWindow> : Record<proto::AgentUsageWindow> {
  using T = proto::AgentUsageWindow;
  static constexpr std::string_view kName = "AgentUsageWindow";
  static constexpr auto kFields = fields(field("label", &T::label), field("usedFraction", &T::used_fraction),
                                         field("resetsAt", &T::resets_at));
  QUARN_PROTO_RECORD_IO(T);
};

template <>
struct Codec<proto::SlashCommand> : Record<proto::SlashCommand> {
  using T = proto::SlashCommand;
  static constexpr std::string_view kName = "SlashCommand";
  static constexpr auto kFields = fields(field("name", &T::name), field("description", &T::description),
                                         field("inputHint", &T::input_hint).skip_if_none());
  QUARN_PROTO_RECORD_IO(T);
};

template <>
struct Codec<proto::AgentEvent> {
  static Result<proto::AgentEvent> read(const In& in);
  static Value write(const proto::AgentEvent& event);
};

}  // namespace quarn::json
