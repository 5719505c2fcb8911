// Claude Code's control requests to its host: tool permissions
// ("can_use_tool") and its question tool ("AskUserQuestion").
//
// `handle_control_request` never waits: each request gets exactly one
// control_response line on the session's stdin channel, at once when the
// run's settings decide, or later from a detached task once the person has
// answered through the run's ask hook.
//
//   claude::handle_control_request(std::move(frame), title_only, request, ask, stdin_sender);
#pragma once

#include <string_view>

#include "adapters/claude/stdio.h"
#include "adapters/claude/wire.h"
#include "harness/harness.h"
#include "proto/agent.h"

namespace quarn::claude {

inline constexpr std::string_view kAgentName = "Claude";
inline constexpr std::string_view kNotAllowed = "The user did not allow this.";
inline constexpr std::string_view kTitleToolsDenied = "Tools are disabled for title generation";
inline constexpr std::string_view kQuestionsDismissed = "The user dismissed the questions without answering.";

void handle_control_request(ControlRequestFrame frame, bool title_only, const proto::RunRequest& request,
                            const harness::AskPerson& ask, const rt::UnboundedSender<StdinMsg>& stdin_tx);

// The questions of an AskUserQuestion input, each with a fresh id.
[[nodiscard]] std::vector<proto::UserInputQuestion> questions_of(const json::Value& input);

// The tool input with "answers" filled from the person's answers.
[[nodiscard]] json::Value answered_input(const json::Value& input, const std::vector<proto::UserInputQuestion>& questions,
                                         const harness::Answers& answers);

}  // namespace quarn::claude
