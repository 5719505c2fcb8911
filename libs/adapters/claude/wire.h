// Claude Code's stream-JSON protocol: the frames it writes on its standard
// output and the lines the adapter writes to its standard input.
//
// Reading is tolerant: escapes of lone UTF-16 surrogates are repaired, a null
// where a member takes none is retried with every null member removed,
// unknown frame types and members are ignored, and a result line that cannot
// be read at all still yields a result frame (only its error flag is taken
// from the raw text, `salvaged` set).
//
//   auto frame = claude::parse_frame(line);          // Frame or DecodeError
//   if (auto* r = std::get_if<claude::ResultFrame>(&frame->kind)) ...
//
// Every line builder returns one compact JSON object without its line feed,
// keys in protocol order; the stdin writer adds the "\n".
//
//   claude::initialize_request_line("mirravel_light_initialize");
//
// All functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/error.h"
#include "base/json/value.h"

namespace quarn::claude {

struct SystemFrame {
  std::string subtype;
  std::string model;
  std::vector<std::string> tools;
  std::string cwd;
  std::string session_id;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> status;
  std::optional<std::string> task_id;
  std::optional<std::string> subagent_type;
  std::optional<std::string> description;
  std::optional<json::Value> prompt;
  std::optional<std::vector<json::Value>> tasks;
  std::optional<uint64_t> attempt;
  std::optional<uint64_t> max_retries;
  std::optional<double> retry_delay_ms;
  std::optional<uint64_t> error_status;
  std::optional<json::Value> error;
  std::optional<json::Value> compact_metadata;
  std::optional<std::string> permission_mode;
};

struct Delta {
  std::string type;
  std::string text;
  std::string thinking;
};

struct StreamEventBody {
  std::string type;
  Delta delta;
};

struct StreamEventFrame {
  std::optional<std::string> parent_tool_use_id;
  StreamEventBody event;
};

struct MessageBody {
  std::optional<std::string> model;
  std::optional<json::Value> usage;
  json::Value content;  // read block by block by the normaliser
};

struct MessageFrame {
  std::optional<std::string> uuid;
  std::optional<std::string> parent_tool_use_id;
  MessageBody message;
  std::optional<std::string> error;
  bool is_meta = false;
  std::optional<json::Value> tool_use_result;
};

struct ContentBlock {
  std::string type;
  std::string text;
  std::string thinking;
  std::string id;
  std::string name;
  json::Value input;
  std::string tool_use_id;
  std::optional<bool> is_error;
  json::Value content;
};

struct RateLimitInfo {
  std::string status;
  std::optional<std::string> rate_limit_type;
  std::optional<std::string> overage_status;
  bool is_using_overage = false;
  bool overage_in_use = false;
};

struct RateLimitFrame {
  RateLimitInfo rate_limit_info;
};

struct UsageBody {
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
};

struct ResultFrame {
  std::map<std::string, json::Value> model_usage;
  std::string subtype;
  std::optional<std::string> result;
  std::vector<json::Value> errors;
  UsageBody usage;
  std::optional<std::string> session_id;
  bool is_error = false;
  std::optional<std::string> terminal_reason;
  std::optional<uint64_t> api_error_status;
  // Built by the salvage step from a line that could not be read.
  bool salvaged = false;
};

struct ControlRequestBody {
  std::string subtype;
  std::string tool_name;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  json::Value input;
};

struct ControlRequestFrame {
  std::string request_id;
  ControlRequestBody request;
};

struct ControlResponseBody {
  std::string request_id;
  std::string subtype;
  std::optional<json::Value> error;
};

struct ControlResponseFrame {
  ControlResponseBody response;
};

struct CommandLifecycleFrame {
  std::string command_uuid;
  std::string state;
};

// A frame of an unknown or missing "type".
struct OtherFrame {};

// One output line of Claude Code. Assistant and User both carry a
// MessageFrame; `Frame::is_user` tells them apart.
struct AssistantFrame {
  MessageFrame message;
};
struct UserFrame {
  MessageFrame message;
};

struct Frame {
  using Kind = std::variant<SystemFrame, StreamEventFrame, AssistantFrame, UserFrame, RateLimitFrame, ResultFrame,
                            ControlRequestFrame, ControlResponseFrame, CommandLifecycleFrame, OtherFrame>;
  Kind kind;
};

// Reads one output line (trimmed, not empty). The error is the first
// attempt's: the syntax error of the line or the record decode error.
[[nodiscard]] std::expected<Frame, json::DecodeError> parse_frame(std::string_view line);

// One JSON text, repairing escapes of lone UTF-16 surrogates to U+FFFD when
// the strict read fails.
[[nodiscard]] std::expected<json::Value, json::DecodeError> parse_json_value(std::string_view text);

// Removes every null object member, at any depth (array elements stay).
void strip_nulls(json::Value& value);

// Classifies a value by its "type" and reads the record.
[[nodiscard]] std::expected<Frame, json::DecodeError> frame_from_value(json::Value value);

// True when the raw line is a (possibly cut-off) object whose top-level
// "type" member is "result".
[[nodiscard]] bool looks_like_result_line(std::string_view line);

// Record readers with the frame rules (defaults, aliases, array form).
[[nodiscard]] std::expected<MessageFrame, json::DecodeError> read_message_frame(const json::Value& value);
[[nodiscard]] std::expected<ContentBlock, json::DecodeError> read_content_block(const json::Value& value);

// ----- lines to Claude Code ---------------------------------------------------

// An inline image of a user message.
struct ImageBlock {
  std::string media_type;
  std::string data;  // standard Base64
};

inline constexpr std::string_view kInitializeRequestId = "mirravel_light_initialize";
inline constexpr std::string_view kInterruptRequestId = "int_1";
inline constexpr std::string_view kStopTurnIdPrefix = "mirravel_light_stop_";
inline constexpr std::string_view kStopTaskIdPrefix = "mirravel_light_stop_task_";
inline constexpr std::string_view kModelIdPrefix = "mirravel_light_model_";
inline constexpr std::string_view kSettingsIdPrefix = "mirravel_light_settings_";
inline constexpr std::string_view kModeIdPrefix = "mirravel_light_mode_";

// Image blocks in order, then one text block (present even when empty).
[[nodiscard]] json::Value user_content(std::string_view text, const std::vector<ImageBlock>& images);
[[nodiscard]] std::string prompt_line(std::string_view text, std::string_view message_id,
                                      const std::vector<ImageBlock>& images);
[[nodiscard]] std::string steer_message_line_with_images(std::string_view text, std::string_view message_id, bool now,
                                                         const std::vector<ImageBlock>& images);
[[nodiscard]] std::string initialize_request_line(std::string_view request_id);
[[nodiscard]] std::string interrupt_request_line(std::string_view request_id);
[[nodiscard]] std::string stop_turn_request_line(std::string_view request_id);
[[nodiscard]] std::string stop_task_request_line(std::string_view request_id, std::string_view task_id);
[[nodiscard]] std::string set_model_request_line(std::string_view request_id, const std::optional<std::string>& model);
[[nodiscard]] std::string apply_flag_settings_line(std::string_view request_id, json::Value settings);
[[nodiscard]] std::string set_permission_mode_line(std::string_view request_id, std::string_view mode);
[[nodiscard]] std::string control_response_line(std::string_view request_id, json::Value decision);
[[nodiscard]] std::string control_error_line(std::string_view request_id, std::string_view error);
[[nodiscard]] json::Value allow_response(json::Value input);
[[nodiscard]] json::Value allow_with_mode_response(json::Value input, std::string_view mode);
[[nodiscard]] json::Value deny_response(std::string_view reason);

// The text of a failed control response (subtype "error"); none otherwise.
// "the request failed" when the error carries no usable text.
[[nodiscard]] std::optional<std::string> error_message(const ControlResponseBody& body);

}  // namespace quarn::claude
