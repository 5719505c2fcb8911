#include "adapters/codex/turn_input.h"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>
#include <vector>

#include "proto/invocation.h"

namespace quarn::codex {

namespace {

bool native_skill(std::string_view path) {
  return path.starts_with("opencode-skill:") || path.starts_with("harness-skill:");
}

constexpr std::array<std::string_view, 25> kRefused = {
    "ps",     "new",    "mcp",    "fork",   "diff",    "plan",     "fast",      "quit",      "exit",
    "init",   "stop",   "model",  "clear",  "clean",   "resume",   "status",    "skills",    "logout",
    "rename", "delete", "mention", "archive", "feedback", "approvals", "permissions"};

bool has_skill_link(std::string_view prompt) {
  for (const auto& link : proto::invocation_links(prompt)) {
    if (std::holds_alternative<proto::Invocation::Skill>(link.invocation.value)) return true;
  }
  return false;
}

}  // namespace

json::Array prompt_input(std::string_view prompt) {
  json::Array input;
  json::Object text_item;
  text_item["type"] = "text";
  text_item["text"] = proto::invocation_prompt(prompt);
  input.emplace_back(std::move(text_item));
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& link : proto::invocation_links(prompt)) {
    const auto* skill = std::get_if<proto::Invocation::Skill>(&link.invocation.value);
    if (!skill || native_skill(skill->path)) continue;
    std::pair<std::string, std::string> key{skill->name, skill->path};
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    json::Object item;
    item["type"] = "skill";
    item["name"] = skill->name;
    item["path"] = skill->path;
    input.emplace_back(std::move(item));
    seen.push_back(std::move(key));
  }
  return input;
}

std::expected<std::optional<CommandRequest>, harness::HarnessError> command_request(std::string_view prompt,
                                                                                   std::string_view thread_id) {
  auto leading = proto::leading_command(proto::invocation_prompt(prompt));
  if (!leading) return std::nullopt;
  const auto& [name, args] = *leading;
  if ((name == "compact" || name == "review") && has_skill_link(prompt))
    return std::unexpected(harness::HarnessError::protocol(std::string(kCommandWithSkills)));
  if (name == "compact") {
    if (!args.empty())
      return std::unexpected(
          harness::HarnessError::protocol("/compact takes no arguments; send other text separately"));
    json::Object params;
    params["threadId"] = thread_id;
    return CommandRequest{"thread/compact/start", std::move(params)};
  }
  if (name == "review") {
    json::Object params;
    params["threadId"] = thread_id;
    params["delivery"] = "inline";
    json::Object target;
    if (args.empty()) {
      target["type"] = "uncommittedChanges";
    } else {
      target["type"] = "custom";
      target["instructions"] = args;
    }
    params["target"] = std::move(target);
    return CommandRequest{"review/start", std::move(params)};
  }
  if (std::ranges::find(kRefused, std::string_view(name)) != kRefused.end())
    return std::unexpected(harness::HarnessError::protocol(
        "/" + name + " is not mapped in Mirravel's Codex integration. Available commands: /compact and /review."));
  return std::nullopt;
}

}  // namespace quarn::codex
