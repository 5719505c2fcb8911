// Small shapes every adapter needs while it starts an agent and reads its
// output: the error of a failed start, the sub-agent event wrapper, the Codex
// overrides that turn its own multi-agent features off, and Cursor's variables.
//
//   if (!child) return harness::spawn_error(child.error(), cmd.cwd, exe);
//   // "io: working directory /w does not exist", or
//   // "harness binary not found: /x/agent (version unknown)"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "harness/harness_error.h"
#include "proto/agent_event.h"
#include "rt/process.h"

namespace quarn::harness {

// The error a person sees for a start that failed with `error`: a missing
// working directory first, then any error but "not found" as it is, else the
// missing program with its version hint (which may run a version probe).
[[nodiscard]] HarnessError spawn_error(IoError error, const std::optional<std::string>& cwd, std::string_view program);
[[nodiscard]] HarnessError spawn_error(const rt::ProcessError& error, const std::optional<std::string>& cwd,
                                       std::string_view program);

// An event of a sub-agent, carried under the parent's tool call.
[[nodiscard]] proto::AgentEvent subagent_event(std::string_view parent_tool_use_id, proto::AgentEvent event);

// "features.multi_agent", "features.multi_agent_v2" and "agents.enabled", all false.
[[nodiscard]] std::vector<std::pair<std::string, boost::json::value>> multi_agent_overrides();

// The engine's variables whose name starts with "CURSOR_", raw, in environment order.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> cursor_env_vars();

}  // namespace quarn::harness
