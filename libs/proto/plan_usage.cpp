#include "proto/plan_usage.h"

#include <limits>

#include "base/unicode.h"

namespace quarn::proto::plan_usage {
namespace {

constexpr int64_t kWeekSeconds = 432000;    // from five days on
constexpr int64_t kMonthSeconds = 2419200;  // from 28 days on

std::optional<double> number(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  if (v->is_double()) return v->get_double();
  return std::nullopt;
}

using json::member;

float fraction(double percent) { return static_cast<float>(percent / 100.0); }

}  // namespace

std::optional<base::UtcTime> parse_when(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_int64()) return base::UtcTime::from_unix_seconds(value->get_int64());
  if (value->is_string()) {
    auto t = base::parse_rfc3339(value->get_string());
    if (!t) return std::nullopt;
    return *t;
  }
  return std::nullopt;
}

std::optional<std::string> codex_plan(std::optional<std::string_view> plan_type) {
  if (!plan_type || plan_type->empty()) return std::nullopt;
  return "ChatGPT " + base::capitalize_first(*plan_type);
}

std::optional<CodexUsage> codex(const json::Value& reply) {
  const auto* obj = reply.if_object();
  if (obj == nullptr || !obj->contains("rate_limit")) return std::nullopt;
  CodexUsage out;
  const json::Value& limits = obj->at("rate_limit");
  if (limits.is_object()) {
    for (std::string_view key : {"primary_window", "secondary_window"}) {
      const json::Value* w = member(limits, key);
      if (w == nullptr || !w->is_object()) continue;
      auto used = number(member(*w, "used_percent"));
      if (!used) continue;
      int64_t seconds = 0;
      if (const auto* len = member(*w, "limit_window_seconds")) {
        if (len->is_int64()) seconds = len->get_int64();
        // An unsigned value above the signed range counts as 0.
      }
      std::string label = seconds < kWeekSeconds ? "Session" : seconds < kMonthSeconds ? "Week" : "Month";
      out.windows.push_back(AgentUsageWindow{label, fraction(*used), parse_when(member(*w, "reset_at"))});
    }
  }
  if (out.windows.empty()) return std::nullopt;
  if (const auto* plan = obj->if_contains("plan_type"); plan != nullptr && plan->is_string()) {
    out.plan_label = codex_plan(std::string_view(plan->get_string()));
  }
  return out;
}

std::optional<std::vector<AgentUsageWindow>> claude(const json::Value& reply) {
  if (!reply.is_object()) return std::nullopt;
  std::vector<AgentUsageWindow> out;
  const std::pair<std::string_view, std::string_view> windows[] = {{"five_hour", "Session"}, {"seven_day", "Week"}};
  for (const auto& [key, label] : windows) {
    const json::Value* w = member(reply, key);
    if (w == nullptr || !w->is_object()) continue;
    auto used = number(member(*w, "utilization"));
    if (!used) continue;
    out.push_back(AgentUsageWindow{std::string(label), fraction(*used), parse_when(member(*w, "resets_at"))});
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace quarn::proto::plan_usage
