// The mock agent's fixed texts and event lists: the built-in turn, the check
// inserts, the prompt commands' pieces and the scenarios' texts. All of them
// live in fixtures.cpp as data; the scripts only put them in order.
// Every builder returns a fresh copy; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/agent_event.h"
#include "proto/tool_call.h"

namespace quarn::mock::fixtures {

// The default turn: three texts, two shell tool calls with results, "done".
[[nodiscard]] std::vector<proto::AgentEvent> builtin_script();

// The one-line command that runs the whole workspace's test suite.
inline constexpr std::string_view kWorkspaceTests = "cargo test --workspace";

// Check inserts of the default turn, each built fresh.
[[nodiscard]] std::vector<proto::AgentEvent> thinking_events();
[[nodiscard]] std::vector<proto::AgentEvent> code_tool_events();
[[nodiscard]] proto::AgentEvent code_check();
[[nodiscard]] proto::AgentEvent table_check();
[[nodiscard]] proto::AgentEvent mend_check();
[[nodiscard]] proto::AgentEvent usage_limit_error();
[[nodiscard]] std::vector<proto::AgentEvent> todo_events();
[[nodiscard]] std::vector<proto::TodoItem> todo_items(std::size_t update);
[[nodiscard]] std::vector<proto::AgentEvent> subagent_events();
// The "toolCall" that starts a sub-agent: kind "unknown", name "Agent: " +
// description, input {"description", "prompt"}.
[[nodiscard]] proto::AgentEvent agent_tool_call(std::string id, std::string description, std::string prompt);

// "/longthread": the three events of step i of n, the end text.
[[nodiscard]] std::string long_thread_tool_id(std::uint64_t step);
[[nodiscard]] std::vector<proto::AgentEvent> long_thread_step(std::uint64_t step, std::uint64_t steps);
inline constexpr std::string_view kLongThreadPath = "/private/tmp/fixture-recording/arena/src/invoices.ts";
inline constexpr std::string_view kLongThreadEnd = "All steps done. LONGTHREAD-END";

// "/stream": the text for n seconds (at least n * 320 bytes, whole sections).
[[nodiscard]] std::string stream_text(std::uint64_t seconds);

// Decision questions scenario.
inline constexpr std::string_view kDecisionIntro =
    "Before I wire the reconciliation path I need two decisions from you.\n\n";
inline constexpr std::string_view kLockedInPrefix = "Locked in: **";
inline constexpr std::string_view kLockedInSeparator = "**, **";
inline constexpr std::string_view kLockedInSuffix = "**. Proceeding with the plan.";
inline constexpr std::string_view kYourDefaults = "your defaults";
[[nodiscard]] std::vector<proto::UserInputQuestion> decision_questions();

// Plan and approval scenario.
inline constexpr std::string_view kAgentName = "Mock";
extern const std::string_view kPlanText;
inline constexpr std::string_view kApprovalIntro = "I'll run the test suite first.\n\n";
inline constexpr std::string_view kApprovedToolId = "mock-approved-tool";
inline constexpr std::string_view kApprovedOutput = "test result: ok. 128 passed; 0 failed";
inline constexpr std::string_view kApprovedText = "All 128 tests pass.";
inline constexpr std::string_view kRefusedText = "Understood, I won't run it.";

// Background commands scenario.
struct BackgroundCommand {
  std::string_view id;
  std::string_view command;
  std::string_view description;
  std::int64_t age_seconds;
  std::span<const std::string_view> lines;
};
[[nodiscard]] std::span<const BackgroundCommand> background_commands();
inline constexpr std::string_view kBackgroundIntro =
    "I'll keep the dev server, the doc tests and the API log running while we work.\n\n";
inline constexpr std::string_view kBackgroundStarted = "Command running in background with ID: ";
inline constexpr std::string_view kBackgroundAllUp =
    "All three are up. Ask me to stop any of them, or stop them from the tray.";
// "Noted. 1 background process is still running." and the plural forms.
[[nodiscard]] std::string background_noted(std::size_t running);

// Long-running command scenario.
inline constexpr std::string_view kLongBgCommand = "sleep 600";
inline constexpr std::string_view kLongBgTaskId = "mock-long-bg";
inline constexpr std::string_view kLongBgDescription = "A background process that outlives the turn";
inline constexpr std::string_view kLongBgStarted = "Command running in background, pid ";
inline constexpr std::string_view kLongInterrupted = "Interrupted";
inline constexpr std::string_view kLongFinished = "The command finished.";

// Fan-out scenario.
[[nodiscard]] std::string scout_id(std::uint64_t i);
[[nodiscard]] std::string scout_description(std::uint64_t i);
[[nodiscard]] std::string scout_prompt(std::uint64_t i);
[[nodiscard]] bool scout_fails(std::uint64_t i);
[[nodiscard]] std::string_view scout_summary(std::uint64_t i);
[[nodiscard]] std::string fanout_heading(std::uint64_t scouts);
inline constexpr std::string_view kScoutOpening = "Reading the code paths involved.\n\n";
[[nodiscard]] std::string fanout_closing(std::uint64_t scouts);

}  // namespace quarn::mock::fixtures
