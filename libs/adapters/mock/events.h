// Short builders of the events the mock plays, so scripts read like their
// transcript: text("..."), call_exec("id", "ls"), result("id"), sub("id", e).
// Every field a builder does not take is absent, false or empty.
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "base/json/value.h"
#include "proto/agent_event.h"

namespace quarn::mock::ev {

using proto::AgentEvent;

inline AgentEvent text(std::string t) { return AgentEvent{AgentEvent::TextDelta{std::move(t)}}; }
inline AgentEvent reasoning(std::string t) { return AgentEvent{AgentEvent::ReasoningDelta{std::move(t)}}; }
inline AgentEvent user(std::string t) { return AgentEvent{AgentEvent::UserMessage{std::move(t)}}; }
inline AgentEvent error(std::string message) { return AgentEvent{AgentEvent::Error{std::move(message)}}; }
inline AgentEvent steered() { return AgentEvent{AgentEvent::Steered{}}; }
inline AgentEvent done(proto::DoneStatus status) { return AgentEvent{AgentEvent::Done{status, {}, {}, {}}}; }

inline AgentEvent call(std::string id, proto::ToolCall::Kind kind) {
  return AgentEvent{AgentEvent::ToolCall{std::move(id), proto::ToolCall{std::move(kind)}}};
}
inline AgentEvent call_exec(std::string id, std::string command) {
  return call(std::move(id), proto::ToolCall::Exec{std::move(command)});
}
inline AgentEvent call_unknown(std::string id, std::string name, json::Value input) {
  return call(std::move(id), proto::ToolCall::Unknown{std::move(name), std::move(input)});
}

// A tool result that is not an error and carries nothing but its id.
inline AgentEvent result(std::string id) {
  AgentEvent::ToolResult r;
  r.id = std::move(id);
  return AgentEvent{std::move(r)};
}
inline AgentEvent result(std::string id, std::optional<std::string> output, bool is_error = false,
                         std::optional<int> exit_code = std::nullopt) {
  AgentEvent::ToolResult r;
  r.id = std::move(id);
  r.output = std::move(output);
  r.is_error = is_error;
  r.exit_code = exit_code;
  return AgentEvent{std::move(r)};
}

inline AgentEvent sub(std::string parent, AgentEvent inner) {
  return AgentEvent{AgentEvent::Subagent(std::move(parent), std::move(inner))};
}

}  // namespace quarn::mock::ev
