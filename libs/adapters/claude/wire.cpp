#include "adapters/claude/wire.h"

#include <utility>

#include "base/json/codec.h"
#include "base/json/parse.h"
#include "base/json/writer.h"
#include "base/text.h"

namespace quarn::json {

using namespace quarn::claude;

template <>
struct Codec<SystemFrame> : Record<SystemFrame> {
  using T = SystemFrame;
  static constexpr std::string_view kName = "SystemFrame";
  static constexpr auto kFields = std::tuple{
      field("subtype", &T::subtype).or_default(),
      field("model", &T::model).or_default(),
      field("tools", &T::tools).or_default(),
      field("cwd", &T::cwd).or_default(),
      field("session_id", &T::session_id).or_default(),
      field("tool_use_id", &T::tool_use_id).or_default().also("toolUseId"),
      field("status", &T::status).or_default(),
      field("task_id", &T::task_id).or_default().also("taskId"),
      field("subagent_type", &T::subagent_type).or_default(),
      field("description", &T::description).or_default(),
      field("prompt", &T::prompt).or_default(),
      field("tasks", &T::tasks).or_default(),
      field("attempt", &T::attempt).or_default(),
      field("max_retries", &T::max_retries).or_default(),
      field("retry_delay_ms", &T::retry_delay_ms).or_default(),
      field("error_status", &T::error_status).or_default(),
      field("error", &T::error).or_default(),
      field("compact_metadata", &T::compact_metadata).or_default(),
      field("permissionMode", &T::permission_mode).or_default(),
  };
};

template <>
struct Codec<Delta> : Record<Delta> {
  using T = Delta;
  static constexpr std::string_view kName = "Delta";
  static constexpr auto kFields = std::tuple{
      field("type", &T::type).or_default(),
      field("text", &T::text).or_default(),
      field("thinking", &T::thinking).or_default(),
  };
};

template <>
struct Codec<StreamEventBody> : Record<StreamEventBody> {
  using T = StreamEventBody;
  static constexpr std::string_view kName = "StreamEventBody";
  static constexpr auto kFields = std::tuple{
      field("type", &T::type).or_default(),
      field("delta", &T::delta).or_default(),
  };
};

template <>
struct Codec<StreamEventFrame> : Record<StreamEventFrame> {
  using T = StreamEventFrame;
  static constexpr std::string_view kName = "StreamEventFrame";
  static constexpr auto kFields = std::tuple{
      field("parent_tool_use_id", &T::parent_tool_use_id).or_default(),
      field("event", &T::event).or_default(),
  };
};

template <>
struct Codec<MessageBody> : Record<MessageBody> {
  using T = MessageBody;
  static constexpr std::string_view kName = "MessageBody";
  static constexpr auto kFields = std::tuple{
      field("model", &T::model).or_default(),
      field("usage", &T::usage).or_default(),
      field("content", &T::content).or_default(),
  };
};

template <>
struct Codec<MessageFrame> : Record<MessageFrame> {
  using T = MessageFrame;
  static constexpr std::string_view kName = "MessageFrame";
  static constexpr auto kFields = std::tuple{
      field("uuid", &T::uuid).or_default(),
      field("parent_tool_use_id", &T::parent_tool_use_id).or_default(),
      field("message", &T::message).or_default(),
      field("error", &T::error).or_default(),
      field("isMeta", &T::is_meta).or_default().also("is_meta"),
      field("toolUseResult", &T::tool_use_result).or_default().also("tool_use_result"),
  };
};

template <>
struct Codec<ContentBlock> : Record<ContentBlock> {
  using T = ContentBlock;
  static constexpr std::string_view kName = "ContentBlock";
  static constexpr auto kFields = std::tuple{
      field("type", &T::type).or_default(),
      field("text", &T::text).or_default(),
      field("thinking", &T::thinking).or_default(),
      field("id", &T::id).or_default(),
      field("name", &T::name).or_default(),
      field("input", &T::input).or_default(),
      field("tool_use_id", &T::tool_use_id).or_default(),
      field("is_error", &T::is_error).or_default(),
      field("content", &T::content).or_default(),
  };
};

template <>
struct Codec<RateLimitInfo> : Record<RateLimitInfo> {
  using T = RateLimitInfo;
  static constexpr std::string_view kName = "RateLimitInfo";
  static constexpr auto kFields = std::tuple{
      field("status", &T::status).or_default(),
      field("rateLimitType", &T::rate_limit_type).or_default(),
      field("overageStatus", &T::overage_status).or_default(),
      field("isUsingOverage", &T::is_using_overage).or_default(),
      field("overageInUse", &T::overage_in_use).or_default(),
  };
};

template <>
struct Codec<RateLimitFrame> : Record<RateLimitFrame> {
  using T = RateLimitFrame;
  static constexpr std::string_view kName = "RateLimitFrame";
  static constexpr auto kFields = std::tuple{
      field("rate_limit_info", &T::rate_limit_info).or_default(),
  };
};

template <>
struct Codec<UsageBody> : Record<UsageBody> {
  using T = UsageBody;
  static constexpr std::string_view kName = "UsageBody";
  static constexpr auto kFields = std::tuple{
      field("input_tokens", &T::input_tokens).or_default(),
      field("output_tokens", &T::output_tokens).or_default(),
  };
};

template <>
struct Codec<ResultFrame> : Record<ResultFrame> {
  using T = ResultFrame;
  static constexpr std::string_view kName = "ResultFrame";
  static constexpr auto kFields = std::tuple{
      field("modelUsage", &T::model_usage).or_default(),
      field("subtype", &T::subtype).or_default(),
      field("result", &T::result).or_default(),
      field("errors", &T::errors).or_default(),
      field("usage", &T::usage).or_default(),
      field("session_id", &T::session_id).or_default(),
      field("is_error", &T::is_error).or_default(),
      field("terminal_reason", &T::terminal_reason).or_default(),
      field("api_error_status", &T::api_error_status).or_default(),
  };
};

template <>
struct Codec<ControlRequestBody> : Record<ControlRequestBody> {
  using T = ControlRequestBody;
  static constexpr std::string_view kName = "ControlRequestBody";
  static constexpr auto kFields = std::tuple{
      field("subtype", &T::subtype).or_default(),
      field("tool_name", &T::tool_name).or_default(),
      field("display_name", &T::display_name).or_default(),
      field("description", &T::description).or_default(),
      field("input", &T::input).or_default(),
  };
};

template <>
struct Codec<ControlRequestFrame> : Record<ControlRequestFrame> {
  using T = ControlRequestFrame;
  static constexpr std::string_view kName = "ControlRequestFrame";
  static constexpr auto kFields = std::tuple{
      field("request_id", &T::request_id).or_default(),
      field("request", &T::request).or_default(),
  };
};

template <>
struct Codec<ControlResponseBody> : Record<ControlResponseBody> {
  using T = ControlResponseBody;
  static constexpr std::string_view kName = "ControlResponseBody";
  static constexpr auto kFields = std::tuple{
      field("request_id", &T::request_id).or_default(),
      field("subtype", &T::subtype).or_default(),
      field("error", &T::error).or_default(),
  };
};

template <>
struct Codec<ControlResponseFrame> : Record<ControlResponseFrame> {
  using T = ControlResponseFrame;
  static constexpr std::string_view kName = "ControlResponseFrame";
  static constexpr auto kFields = std::tuple{
      field("response", &T::response).or_default(),
  };
};

template <>
struct Codec<CommandLifecycleFrame> : Record<CommandLifecycleFrame> {
  using T = CommandLifecycleFrame;
  static constexpr std::string_view kName = "CommandLifecycleFrame";
  static constexpr auto kFields = std::tuple{
      field("command_uuid", &T::command_uuid).or_default(),
      field("state", &T::state).or_default(),
  };
};

}  // namespace quarn::json

namespace quarn::claude {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at `i`, or -1.
int escape_unit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = hex_value(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

constexpr std::string_view kReplacementEscape = "\\uFFFD";

// Replaces escapes of lone surrogates; false when nothing was replaced.
bool repair_surrogates(std::string_view text, std::string& out) {
  bool replaced = false;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    int u = escape_unit(text, i);
    if (u < 0) {
      out.push_back(c);
      if (i + 1 < text.size()) out.push_back(text[i + 1]);
      i += 2;
      continue;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) {
      out.append(kReplacementEscape);
      replaced = true;
      i += 6;
    } else if (u >= 0xD800 && u <= 0xDBFF) {
      int low = escape_unit(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 12;
      } else {
        out.append(kReplacementEscape);
        replaced = true;
        i += 6;
      }
    } else {
      out.append(text.substr(i, 6));
      i += 6;
    }
  }
  return replaced;
}

template <class T>
std::expected<T, json::DecodeError> read_record(const json::Value& v) {
  return json::from_value<T>(v);
}

template <class T, class Wrap>
std::expected<Frame, json::DecodeError> frame_of(const json::Value& v, Wrap wrap) {
  auto r = read_record<T>(v);
  if (!r) return std::unexpected(std::move(r.error()));
  return Frame{wrap(std::move(*r))};
}

// End of the string opening at `i` (the index of its closing quote), or npos.
size_t string_end(std::string_view s, size_t i) {
  for (size_t k = i + 1; k < s.size(); ++k) {
    if (s[k] == '\\') {
      ++k;
      continue;
    }
    if (s[k] == '"') return k;
  }
  return std::string_view::npos;
}

json::Object ordered_request(std::string_view request_id, json::Object request) {
  json::Object line;
  line["type"] = "control_request";
  line["request_id"] = request_id;
  line["request"] = std::move(request);
  return line;
}

json::Object subtype_object(std::string_view subtype) {
  json::Object o;
  o["subtype"] = subtype;
  return o;
}

json::Object user_message(std::string_view text, const std::vector<ImageBlock>& images) {
  json::Object message;
  message["role"] = "user";
  if (images.empty()) {
    message["content"] = text;
  } else {
    message["content"] = user_content(text, images);
  }
  return message;
}

}  // namespace

std::expected<json::Value, json::DecodeError> parse_json_value(std::string_view text) {
  auto first = json::parse_value(text);
  if (first) return first;
  std::string repaired;
  if (!repair_surrogates(text, repaired)) return first;
  return json::parse_value(repaired);
}

void strip_nulls(json::Value& value) {
  if (value.is_object()) {
    auto& obj = value.get_object();
    for (auto it = obj.begin(); it != obj.end();) {
      if (it->value().is_null()) {
        // erase keeps the order of the remaining members
        it = obj.stable_erase(it);
      } else {
        strip_nulls(it->value());
        ++it;
      }
    }
  } else if (value.is_array()) {
    for (auto& e : value.get_array()) strip_nulls(e);
  }
}

std::expected<Frame, json::DecodeError> frame_from_value(json::Value value) {
  if (!value.is_object()) return Frame{OtherFrame{}};
  const auto* type = value.get_object().if_contains("type");
  if (type == nullptr || !type->is_string()) return Frame{OtherFrame{}};
  std::string_view t = type->get_string();
  if (t == "system") return frame_of<SystemFrame>(value, [](SystemFrame f) { return Frame::Kind{std::move(f)}; });
  if (t == "stream_event")
    return frame_of<StreamEventFrame>(value, [](StreamEventFrame f) { return Frame::Kind{std::move(f)}; });
  if (t == "assistant")
    return frame_of<MessageFrame>(value, [](MessageFrame f) { return Frame::Kind{AssistantFrame{std::move(f)}}; });
  if (t == "user")
    return frame_of<MessageFrame>(value, [](MessageFrame f) { return Frame::Kind{UserFrame{std::move(f)}}; });
  if (t == "rate_limit_event")
    return frame_of<RateLimitFrame>(value, [](RateLimitFrame f) { return Frame::Kind{std::move(f)}; });
  if (t == "result") return frame_of<ResultFrame>(value, [](ResultFrame f) { return Frame::Kind{std::move(f)}; });
  if (t == "control_request")
    return frame_of<ControlRequestFrame>(value, [](ControlRequestFrame f) { return Frame::Kind{std::move(f)}; });
  if (t == "control_response")
    return frame_of<ControlResponseFrame>(value, [](ControlResponseFrame f) { return Frame::Kind{std::move(f)}; });
  if (t == "command_lifecycle")
    return frame_of<CommandLifecycleFrame>(value, [](CommandLifecycleFrame f) { return Frame::Kind{std::move(f)}; });
  return Frame{OtherFrame{}};
}

bool looks_like_result_line(std::string_view s) {
  int depth = 0;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      size_t end = string_end(s, i);
      if (end == std::string_view::npos) return false;
      std::string_view content = s.substr(i + 1, end - i - 1);
      size_t next = end + 1;
      if (depth == 1 && content == "type") {
        std::string_view rest = base::trim_start(s.substr(next));
        if (!rest.empty() && rest.front() == ':') {
          std::string_view value = base::trim_start(rest.substr(1));
          if (value.empty() || value.front() != '"') return false;
          size_t vend = string_end(value, 0);
          if (vend == std::string_view::npos) return false;
          return value.substr(1, vend - 1) == "result";
        }
      }
      i = next;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return false;
      --depth;
    }
    ++i;
  }
  return false;
}

std::expected<Frame, json::DecodeError> parse_frame(std::string_view line) {
  json::DecodeError first_error;
  {
    auto value = parse_json_value(line);
    if (!value) {
      first_error = std::move(value.error());
    } else {
      auto frame = frame_from_value(std::move(*value));
      if (frame) return frame;
      first_error = std::move(frame.error());
    }
  }
  if (auto value = parse_json_value(line)) {
    strip_nulls(*value);
    auto frame = frame_from_value(std::move(*value));
    if (frame) return frame;
  }
  if (looks_like_result_line(line)) {
    ResultFrame salvaged;
    salvaged.is_error = line.find("\"is_error\":true") != std::string_view::npos;
    salvaged.salvaged = true;
    return Frame{std::move(salvaged)};
  }
  return std::unexpected(std::move(first_error));
}

std::expected<MessageFrame, json::DecodeError> read_message_frame(const json::Value& value) {
  return read_record<MessageFrame>(value);
}

std::expected<ContentBlock, json::DecodeError> read_content_block(const json::Value& value) {
  return read_record<ContentBlock>(value);
}

// ----- lines ------------------------------------------------------------------

json::Value user_content(std::string_view text, const std::vector<ImageBlock>& images) {
  json::Array content;
  content.reserve(images.size() + 1);
  for (const auto& image : images) {
    json::Object source;
    source["type"] = "base64";
    source["media_type"] = image.media_type;
    source["data"] = image.data;
    json::Object block;
    block["type"] = "image";
    block["source"] = std::move(source);
    content.emplace_back(std::move(block));
  }
  json::Object text_block;
  text_block["type"] = "text";
  text_block["text"] = text;
  content.emplace_back(std::move(text_block));
  return json::Value(std::move(content));
}

std::string prompt_line(std::string_view text, std::string_view message_id, const std::vector<ImageBlock>& images) {
  json::Object line;
  line["type"] = "user";
  line["uuid"] = message_id;
  line["message"] = user_message(text, images);
  line["parent_tool_use_id"] = nullptr;
  return json::write(line);
}

std::string steer_message_line_with_images(std::string_view text, std::string_view message_id, bool now,
                                           const std::vector<ImageBlock>& images) {
  json::Object line;
  line["type"] = "user";
  line["uuid"] = message_id;
  line["priority"] = now ? "now" : "next";
  line["message"] = user_message(text, images);
  line["parent_tool_use_id"] = nullptr;
  return json::write(line);
}

std::string initialize_request_line(std::string_view request_id) {
  auto request = subtype_object("initialize");
  request["perTaskStopAffordance"] = true;
  return json::write(ordered_request(request_id, std::move(request)));
}

std::string interrupt_request_line(std::string_view request_id) {
  return json::write(ordered_request(request_id, subtype_object("interrupt")));
}

std::string stop_turn_request_line(std::string_view request_id) {
  auto request = subtype_object("interrupt");
  request["cancel_queued"] = true;
  return json::write(ordered_request(request_id, std::move(request)));
}

std::string stop_task_request_line(std::string_view request_id, std::string_view task_id) {
  auto request = subtype_object("stop_task");
  request["task_id"] = task_id;
  return json::write(ordered_request(request_id, std::move(request)));
}

std::string set_model_request_line(std::string_view request_id, const std::optional<std::string>& model) {
  auto request = subtype_object("set_model");
  if (model) {
    request["model"] = *model;
  } else {
    request["model"] = nullptr;
  }
  return json::write(ordered_request(request_id, std::move(request)));
}

std::string apply_flag_settings_line(std::string_view request_id, json::Value settings) {
  auto request = subtype_object("apply_flag_settings");
  request["settings"] = std::move(settings);
  return json::write(ordered_request(request_id, std::move(request)));
}

std::string set_permission_mode_line(std::string_view request_id, std::string_view mode) {
  auto request = subtype_object("set_permission_mode");
  request["mode"] = mode;
  return json::write(ordered_request(request_id, std::move(request)));
}

std::string control_response_line(std::string_view request_id, json::Value decision) {
  json::Object response;
  response["subtype"] = "success";
  response["request_id"] = request_id;
  response["response"] = std::move(decision);
  json::Object line;
  line["type"] = "control_response";
  line["response"] = std::move(response);
  return json::write(line);
}

std::string control_error_line(std::string_view request_id, std::string_view error) {
  json::Object response;
  response["subtype"] = "error";
  response["request_id"] = request_id;
  response["error"] = error;
  json::Object line;
  line["type"] = "control_response";
  line["response"] = std::move(response);
  return json::write(line);
}

json::Value allow_response(json::Value input) {
  json::Object o;
  o["behavior"] = "allow";
  o["updatedInput"] = std::move(input);
  return json::Value(std::move(o));
}

json::Value allow_with_mode_response(json::Value input, std::string_view mode) {
  json::Object update;
  update["type"] = "setMode";
  update["mode"] = mode;
  update["destination"] = "session";
  json::Array updates;
  updates.emplace_back(std::move(update));
  json::Object o;
  o["behavior"] = "allow";
  o["updatedInput"] = std::move(input);
  o["updatedPermissions"] = std::move(updates);
  return json::Value(std::move(o));
}

json::Value deny_response(std::string_view reason) {
  json::Object o;
  o["behavior"] = "deny";
  o["message"] = reason;
  return json::Value(std::move(o));
}

std::optional<std::string> error_message(const ControlResponseBody& body) {
  constexpr std::string_view kFailed = "the request failed";
  if (body.subtype != "error") return std::nullopt;
  if (!body.error) return std::string(kFailed);
  const json::Value& e = *body.error;
  if (e.is_string()) {
    std::string_view t = base::trim(std::string_view(e.get_string()));
    if (t.empty()) return std::string(kFailed);
    return std::string(t);
  }
  if (e.is_object()) {
    const auto* m = e.get_object().if_contains("message");
    if (m != nullptr && m->is_string()) return std::string(m->get_string());
    return json::write(e);
  }
  return std::string(kFailed);
}

}  // namespace quarn::claude
