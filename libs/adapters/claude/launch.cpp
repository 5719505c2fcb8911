#include "adapters/claude/launch.h"

#include <spdlog/logger.h>

#include "adapters/claude/mcp_config.h"
#include "adapters/claude/refresh_lock.h"
#include "agentproc/registry.h"
#include "base/log/logger.h"
#include "base/json/writer.h"
#include "harness/adapter_helpers.h"
#include "harness/child_env.h"
#include "harness/claude/mcp_servers.h"
#include "adapters/claude/claude_harness.h"
#include "rt/task.h"

namespace quarn::claude {

namespace fs = std::filesystem;
using RL = proto::ReasoningLevel;

namespace {

const auto& launch_log() {
  static const auto logger = log::logger("quarn_harness::claude");
  return logger;
}

bool xhigh_model(const std::optional<std::string>& model) {
  static constexpr std::string_view kPatterns[] = {"fable-5",  "opus-4-7", "opus-4-8", "opus-4-9", "opus-5",
                                                   "opus-6",   "opus-7",   "opus-8",   "opus-9",   "sonnet-5",
                                                   "sonnet-6", "sonnet-7", "sonnet-8", "sonnet-9"};
  if (!model) return false;
  for (auto p : kPatterns)
    if (model->find(p) != std::string::npos) return true;
  return false;
}

const json::Value* option(const proto::RunRequest& r, std::string_view key) { return r.model_options.if_contains(key); }

}  // namespace

const std::vector<std::string>& base_args() {
  static const std::vector<std::string> kArgs = {
      "--print",   "--input-format",       "stream-json", "--output-format",         "stream-json", "--verbose",
      "--include-partial-messages", "--replay-user-messages", "--thinking-display", "summarized",
      "--permission-prompt-tool",   "stdio"};
  return kArgs;
}

bool truthy_option(const json::Value* v) {
  if (v == nullptr) return false;
  if (v->is_bool()) return v->get_bool();
  if (v->is_string()) return v->get_string() == "true" || v->get_string() == "on";
  return false;
}

std::optional<std::string> effort_level(std::optional<proto::ReasoningLevel> reasoning,
                                        const std::optional<std::string>& model) {
  if (!reasoning) return std::nullopt;
  switch (*reasoning) {
    case RL::kMinimal:
    case RL::kLow:
      return "low";
    case RL::kMedium:
      return "medium";
    case RL::kHigh:
      return "high";
    case RL::kXhigh:
    case RL::kUltracode:
      return xhigh_model(model) ? "xhigh" : "max";
    case RL::kMax:
    case RL::kUltra:
      return "max";
    case RL::kUltrathink:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> model_arg(const proto::RunRequest& request) {
  if (!request.model) return std::nullopt;
  const auto* w = option(request, "contextWindow");
  if (w != nullptr && w->is_string() && w->get_string() == "1m") return *request.model + "[1m]";
  return *request.model;
}

json::Value flag_settings(const proto::RunRequest& request) {
  json::Object o;
  auto effort = effort_level(request.reasoning, request.model);
  o["effortLevel"] = effort ? json::Value(*effort) : json::Value(nullptr);
  o["fastMode"] = truthy_option(option(request, "fastMode")) ? json::Value(true) : json::Value(nullptr);
  o["alwaysThinkingEnabled"] = truthy_option(option(request, "thinking")) ? json::Value(true) : json::Value(nullptr);
  o["ultracode"] = request.reasoning == RL::kUltracode ? json::Value(true) : json::Value(nullptr);
  return o;
}

std::vector<std::string> launch_args(const proto::RunRequest& request) {
  std::vector<std::string> args = base_args();
  if (auto m = model_arg(request)) {
    args.emplace_back("--model");
    args.push_back(*m);
  }
  if (auto e = effort_level(request.reasoning, request.model)) {
    args.emplace_back("--effort");
    args.push_back(*e);
  }
  args.emplace_back("--permission-mode");
  args.push_back(permission_mode_name(request));
  if (request.auto_approve)
    args.emplace_back(request.plan ? "--allow-dangerously-skip-permissions" : "--dangerously-skip-permissions");
  json::Object settings;
  if (truthy_option(option(request, "fastMode"))) settings["fastMode"] = true;
  if (truthy_option(option(request, "thinking"))) settings["alwaysThinkingEnabled"] = true;
  if (request.reasoning == RL::kUltracode) settings["ultracode"] = true;
  if (!settings.empty()) {
    args.emplace_back("--settings");
    args.push_back(json::write(settings));
  }
  return args;
}

bool mcp_needs_private_file(const std::optional<proto::McpServer>& mcp, const std::vector<proto::McpServer>& extra) {
  auto sensitive = [](const proto::McpServer& s) { return carries_token(s) || !s.env.empty(); };
  if (mcp && sensitive(*mcp)) return true;
  for (const auto& s : extra)
    if (sensitive(s)) return true;
  return false;
}

std::expected<ClaudeProcess, harness::HarnessError> launch(const std::string& executable,
                                                          const proto::RunRequest& request, bool title_only,
                                                          const LaunchOptions& options) {
  rt::Command cmd{.program = executable};
  agentproc::owned::configure(cmd);
  harness::compose_child_path(cmd, executable);
  harness::set_env(cmd, "CLAUDE_CODE_FORWARD_SUBAGENT_TEXT", "1");
  harness::set_env(cmd, "CLAUDE_CODE_DISABLE_TERMINAL_TITLE", "1");
  if (wants_200k(request)) harness::set_env(cmd, "CLAUDE_CODE_DISABLE_1M_CONTEXT", "1");
  harness::apply_run_env(cmd, request.env);

  cmd.args = launch_args(request);
  if (request.resume) cmd.args.push_back("--resume=" + *request.resume);

  std::optional<harness::scratch::ScratchDir> scratch;
  if (title_only) {
    for (std::string_view a : {std::string_view("--system-prompt"), kTitlePrompt, std::string_view("--tools"),
                               std::string_view(""), std::string_view("--mcp-config"),
                               std::string_view(R"({"mcpServers":{}})"), std::string_view("--setting-sources"),
                               std::string_view("")})
      cmd.args.emplace_back(a);
    std::error_code ec;
    if (!fs::is_regular_file(options.managed_mcp_file, ec)) cmd.args.emplace_back("--strict-mcp-config");
  } else {
    bool mcp_dropped = false;
    if (auto doc = mcp_config_document(request.mcp, request.extra_mcp)) {
      if (!mcp_needs_private_file(request.mcp, request.extra_mcp)) {
        cmd.args.emplace_back("--mcp-config");
        cmd.args.push_back(doc->text);
      } else if (auto file = write_private_mcp_config(doc->text)) {
        cmd.args.emplace_back("--mcp-config");
        cmd.args.push_back(file->path.string());
        scratch.emplace(std::move(file->dir));
      } else {
        // Only servers that carry neither the token nor variables of their own
        // may travel on the command line.
        std::vector<proto::McpServer> all = request.extra_mcp;
        if (request.mcp) all.push_back(*request.mcp);
        std::vector<proto::McpServer> kept;
        for (auto& s : harness::claude::servers_without_token(all))
          if (s.env.empty()) kept.push_back(std::move(s));
        launch_log()->warn(log::event("no private MCP config file: starting without the MCP servers that carry a token",
                              {{"error", file.error().message()}, {"left_out", all.size() - kept.size()}}));
        mcp_dropped = request.mcp && (carries_token(*request.mcp) || !request.mcp->env.empty());
        if (auto fallback = mcp_config_document(std::nullopt, kept)) {
          cmd.args.emplace_back("--mcp-config");
          cmd.args.push_back(fallback->text);
        }
      }
    }
    if (request.mcp && !mcp_dropped && request.mcp->waits_on_background()) {
      cmd.args.emplace_back("--append-system-prompt");
      cmd.args.emplace_back(kBackgroundPrompt);
    }
    if (request.mcp && request.mcp->side_chats_only()) cmd.args.emplace_back("--disallowedTools=Agent,Task,Workflow");
  }
  if (!request.cwd.empty()) cmd.cwd = request.cwd;
  cmd.stdin_mode = cmd.stdout_mode = cmd.stderr_mode = rt::Stdio::pipe;
  cmd.kill_on_drop = true;

  launch_log()->debug(log::event("claude spawning", {{"title_only", title_only}}));
  rt::Handle handle = rt::Handle::current();
  auto started = agentproc::registry::spawn(handle, cmd);
  if (!started) {
    std::optional<std::string> cwd;
    if (!request.cwd.empty()) cwd = request.cwd;
    return std::unexpected(harness::spawn_error(started.error(), cwd, executable));
  }
  launch_log()->debug(log::event("claude spawned", {{"title_only", title_only}, {"pid", started->pid()}}));
  auto child = std::make_unique<agentproc::owned::Child>(handle, std::move(*started));
  auto in = child->inner().take_stdin();
  if (!in) return std::unexpected(harness::HarnessError::protocol("claude child has no stdin"));
  auto out = child->inner().take_stdout();
  if (!out) return std::unexpected(harness::HarnessError::protocol("claude child has no stdout"));

  harness::StderrTail tail;
  if (auto err = child->inner().take_stderr()) rt::spawn(handle, read_stderr(handle, err->release(), tail));
  auto lines = std::make_unique<harness::LossyLines>(handle, out->release(), harness::LossyLines::kDefaultBuffer);
  std::string lock_dir = refresh_lock::config_dir_for(request.env);
  auto [tx, rx] = rt::unbounded<StdinMsg>();
  rt::spawn(handle, stdin_writer(std::move(*in), lock_dir, std::move(rx)));
  return ClaudeProcess{std::move(child), std::move(lines), Stdin(std::move(tx), request.resume.has_value()),
                       std::move(tail), std::move(scratch)};
}

}  // namespace quarn::claude
