// Readers of the plan usage that agent vendors report: Codex and Claude usage
// replies become usage windows ("Session", "Week", "Month") and a plan label.
// They read already-decoded JSON and never fail: whatever does not fit is
// skipped or gives an absent result. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "base/time.h"
#include "proto/agent_event.h"

namespace quarn::proto::plan_usage {

// A reset time: integer seconds since the epoch or RFC 3339 text.
[[nodiscard]] std::optional<base::UtcTime> parse_when(const json::Value* value);

// "ChatGPT " and the plan type with its first character upper-cased.
[[nodiscard]] std::optional<std::string> codex_plan(std::optional<std::string_view> plan_type);

struct CodexUsage {
  std::vector<AgentUsageWindow> windows;
  std::optional<std::string> plan_label;
  friend bool operator==(const CodexUsage&, const CodexUsage&) = default;
};

// A Codex usage reply ("rate_limit" with its primary and secondary windows).
[[nodiscard]] std::optional<CodexUsage> codex(const json::Value& reply);

// A Claude usage reply ("five_hour" as Session, "seven_day" as Week).
[[nodiscard]] std::optional<std::vector<AgentUsageWindow>> claude(const json::Value& reply);

}  // namespace quarn::proto::plan_usage
