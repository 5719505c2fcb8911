// The questions put to the person when an agent asks for permission to
// change files, use a tool or run a command. Every adapter phrases its
// permission requests through these, so every agent asks in the same words:
//
//   approval::command("Codex", "  ls -la ").question == "Codex wants to run `ls -la`. Allow it?"
//
// Each question gets a new random id and the answers "Yes" then "No".
// Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/random.h"
#include "proto/tool_call.h"

namespace quarn::harness::approval {

// A question with the given header and sentence, answered "Yes" or "No".
[[nodiscard]] proto::UserInputQuestion yes_no_question(std::string header, std::string sentence,
                                                       base::RandomSource& random = base::secure_random_source());

// "Approve file change": "<agent> wants to modify <a, b>. Allow it?" (or "files" without paths).
[[nodiscard]] proto::UserInputQuestion edit(std::string_view agent, const std::vector<std::string>& paths,
                                            base::RandomSource& random = base::secure_random_source());

// "Approve tool": "<agent> wants to use <tool> (<detail>). Allow it?"; the
// detail is trimmed and left out when empty.
[[nodiscard]] proto::UserInputQuestion tool(std::string_view agent, std::string_view tool_name,
                                            std::optional<std::string_view> detail,
                                            base::RandomSource& random = base::secure_random_source());

// "Approve command": "<agent> wants to run `<command>`. Allow it?" with the
// command trimmed, or "... wants to run a command. Allow it?" when it is blank.
[[nodiscard]] proto::UserInputQuestion command(std::string_view agent, std::string_view command_text,
                                               base::RandomSource& random = base::secure_random_source());

}  // namespace quarn::harness::approval
