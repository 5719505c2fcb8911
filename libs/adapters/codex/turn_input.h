// What Codex's app server receives for one turn's prompt: the input array of
// "turn/start" and "turn/steer", and the slash commands that become requests
// of their own ("/compact", "/review") or are refused with a sentence.
//
//   prompt_input("fix it")      // [{"type":"text","text":"fix it"}]
//   command_request("/review", "t1")
//   // CommandRequest{"review/start", {"threadId":"t1","delivery":"inline","target":{"type":"uncommittedChanges"}}}
//
// Pure functions; safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "harness/harness_error.h"

namespace quarn::codex {

// The refusal for a command sent together with a skill selection.
inline constexpr std::string_view kCommandWithSkills =
    "Codex commands cannot include skill selections; send them in a separate prompt";

// The input array: one text item, then one skill item per distinct selected skill.
[[nodiscard]] json::Array prompt_input(std::string_view prompt);

// A Codex command to send in place of "turn/start".
struct CommandRequest {
  std::string method;
  json::Object params;
  friend bool operator==(const CommandRequest&, const CommandRequest&) = default;
};

// Not a command (nullopt), a command request, or a refusal (protocol error).
[[nodiscard]] std::expected<std::optional<CommandRequest>, harness::HarnessError> command_request(
    std::string_view prompt, std::string_view thread_id);

}  // namespace quarn::codex
