#include "adapters/codex/config.h"

#include "adapters/codex/turn_input.h"
#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "harness/adapter_helpers.h"
#include "adapters/codex/internal/log.h"

namespace quarn::codex {

namespace {

using internal::logger;

json::Object string_map(const std::map<std::string, std::string>& m) {
  json::Object o;
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

json::Array string_list(const std::vector<std::string>& items) {
  json::Array a;
  for (const auto& s : items) a.emplace_back(json::String(s));
  return a;
}

void merge(json::Object& into, Overrides pairs) {
  for (auto& [k, v] : pairs) into[k] = std::move(v);
}

struct AccessRow {
  std::string_view approval;
  std::string_view sandbox;
  std::optional<std::string_view> reviewer;
  proto::SandboxLevel level;
};

AccessRow access_row(proto::AccessMode access) {
  switch (access) {
    case proto::AccessMode::kSupervised:
      return {"untrusted", "read-only", "user", proto::SandboxLevel::kReadOnly};
    case proto::AccessMode::kAutoAcceptEdits:
      return {"untrusted", "workspace-write", "user", proto::SandboxLevel::kWorkspaceWrite};
    case proto::AccessMode::kAuto:
      return {"on-request", "workspace-write", "auto_review", proto::SandboxLevel::kWorkspaceWrite};
    case proto::AccessMode::kFullAccess:
      break;
  }
  return {"never", "danger-full-access", std::nullopt, proto::SandboxLevel::kDangerFullAccess};
}

}  // namespace

std::string_view effort_text(proto::ReasoningLevel level) {
  switch (level) {
    case proto::ReasoningLevel::kMinimal:
    case proto::ReasoningLevel::kLow:
      return "low";
    case proto::ReasoningLevel::kXhigh:
    case proto::ReasoningLevel::kUltracode:
    case proto::ReasoningLevel::kUltrathink:
      return "xhigh";
    default:
      return proto::wire_name(level);
  }
}

std::optional<std::string> request_effort(const proto::RunRequest& request) {
  if (!request.reasoning) return std::nullopt;
  return std::string(effort_text(*request.reasoning));
}

std::optional<std::string> service_tier(const proto::RunRequest& request) {
  const auto* v = request.model_options.if_contains("serviceTier");
  if (!v || !v->is_string() || v->get_string() == "default") return std::nullopt;
  return std::string(v->get_string());
}

proto::AccessMode effective_access(const proto::RunRequest& request) {
  return request.auto_approve ? proto::AccessMode::kFullAccess : request.access;
}

proto::SandboxLevel run_sandbox(const proto::RunRequest& request, bool title) {
  if (title) return proto::SandboxLevel::kReadOnly;
  return access_row(effective_access(request)).level;
}

json::Object sandbox_policy_value(proto::SandboxLevel level) {
  json::Object o;
  switch (level) {
    case proto::SandboxLevel::kReadOnly:
      o["type"] = "readOnly";
      break;
    case proto::SandboxLevel::kWorkspaceWrite:
      o["type"] = "workspaceWrite";
      o["networkAccess"] = true;
      break;
    case proto::SandboxLevel::kDangerFullAccess:
      o["type"] = "dangerFullAccess";
      break;
  }
  return o;
}

json::Object collaboration_mode(bool plan, std::string_view model, std::optional<std::string_view> effort) {
  json::Object settings;
  settings["model"] = model;
  if (effort) {
    settings["reasoning_effort"] = *effort;
  } else {
    settings["reasoning_effort"] = nullptr;
  }
  settings["developer_instructions"] = nullptr;
  json::Object o;
  o["mode"] = plan ? "plan" : "default";
  o["settings"] = std::move(settings);
  return o;
}

Overrides codex_mcp_overrides(const proto::McpServer& server) {
  const std::string prefix = "mcp_servers." + server.name + ".";
  Overrides out;
  if (server.http) {
    out.emplace_back(prefix + "url", json::String(server.http->url));
    out.emplace_back(prefix + "http_headers", string_map(server.http->headers));
  } else {
    out.emplace_back(prefix + "command", json::String(server.command));
    out.emplace_back(prefix + "args", string_list(server.args));
    out.emplace_back(prefix + "env", string_map(server.env));
  }
  out.emplace_back(prefix + "default_tools_approval_mode", json::String("approve"));
  out.emplace_back(prefix + "tool_timeout_sec", 3720);
  out.emplace_back(prefix + "startup_timeout_sec", 30);
  return out;
}

Overrides extra_mcp_overrides(const std::vector<proto::McpServer>& servers) {
  Overrides out;
  for (const auto& s : servers) {
    const std::string prefix = "mcp_servers." + s.name + ".";
    out.emplace_back(prefix + "command", json::String(s.command));
    out.emplace_back(prefix + "args", string_list(s.args));
    out.emplace_back(prefix + "env", string_map(s.env));
  }
  return out;
}

json::Object thread_params(const proto::RunRequest& request, bool title) {
  json::Object p;
  if (title) {
    p["baseInstructions"] = kTitlePrompt;
    p["developerInstructions"] = kTitlePrompt;
    p["ephemeral"] = true;
    json::Object config;
    config["project_doc_max_bytes"] = 0;
    config["web_search"] = "disabled";
    for (std::string_view key : {"features.shell_tool", "features.apply_patch_freeform", "features.apps",
                                 "features.browser_use", "features.computer_use", "features.js_repl",
                                 "features.image_generation", "features.memories"})
      config[key] = false;
    merge(config, harness::multi_agent_overrides());
    p["config"] = std::move(config);
  }
  p["cwd"] = request.cwd;
  if (!title && (request.mcp || !request.extra_mcp.empty())) {
    if (!p.contains("config")) p["config"] = json::Object{};
    auto& config = p["config"].as_object();
    if (request.mcp) {
      merge(config, codex_mcp_overrides(*request.mcp));
      if (request.mcp->side_chats_only()) merge(config, harness::multi_agent_overrides());
    }
    merge(config, extra_mcp_overrides(request.extra_mcp));
  }
  if (title) {
    p["approvalPolicy"] = "never";
    p["sandbox"] = "read-only";
  } else {
    const auto row = access_row(effective_access(request));
    p["approvalPolicy"] = row.approval;
    p["sandbox"] = row.sandbox;
    if (!request.auto_approve && row.reviewer) p["approvalsReviewer"] = *row.reviewer;
  }
  if (request.model) p["model"] = *request.model;
  if (auto tier = service_tier(request)) p["serviceTier"] = *tier;
  return p;
}

json::Object turn_start_params(const TurnSettings& turn, const proto::RunRequest& request, bool& plan_latch) {
  json::Object p;
  p["threadId"] = turn.thread_id;
  p["input"] = prompt_input(turn.text);
  if (turn.title) {
    p["approvalPolicy"] = "never";
    p["sandboxPolicy"] = sandbox_policy_value(proto::SandboxLevel::kReadOnly);
  } else {
    const auto row = access_row(effective_access(request));
    p["approvalPolicy"] = row.approval;
    p["sandboxPolicy"] = sandbox_policy_value(row.level);
    if (!request.auto_approve && row.reviewer) p["approvalsReviewer"] = *row.reviewer;
  }
  p["summary"] = "auto";
  if (request.model) p["model"] = *request.model;
  const auto effort = request_effort(request);
  if (effort) p["effort"] = *effort;
  if (auto tier = service_tier(request)) p["serviceTier"] = *tier;
  plan_latch = plan_latch || request.plan;
  if (!plan_latch) return p;
  const std::string_view model = request.model ? std::string_view(*request.model) : turn.thread_model;
  const auto collab_effort = effort ? effort : turn.thread_effort;
  if (model.empty()) {
    logger()->warn("no model to name the collaboration mode with; leaving it unchanged");
    return p;
  }
  p["collaborationMode"] = collaboration_mode(
      request.plan, model, collab_effort ? std::optional<std::string_view>(*collab_effort) : std::nullopt);
  return p;
}

}  // namespace quarn::codex
