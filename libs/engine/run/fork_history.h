// Fork history: the chat's earlier conversation for an agent that never saw
// it (a side chat forked from another chat, or a chat whose provider was
// switched), wrapped around the person's message:
//
//   <introduction>\n[(N earlier messages omitted for length.)\n]
//   <conversation>\n[{"role":"user","text":"…"},…]\n</conversation>\n\n<prompt>
//
//   auto wrapped = fork_history_prompt(ctx, doc, harness, "next question", "m7", std::nullopt);
//   if (wrapped) send(*wrapped); else send(prompt);
//
// Pure over the document and the workspace host's answers; every failure
// inside ends without a history (nothing is logged). Safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proto/harness_id.h"

namespace quarn::doc {
class SessionDoc;
}
namespace quarn::engine::sessions {
class WorkspaceHost;
}

namespace quarn::engine::run {

inline constexpr std::size_t kHistoryBudget = 80'000;  // bytes of kept history JSON
inline constexpr std::size_t kHistoryMessageClip = 8'000;
inline constexpr std::size_t kHistoryToolOutputClip = 600;

inline constexpr std::string_view kSideChatIntro =
    "Continue this side conversation using the following prior conversation as context.";
inline constexpr std::string_view kSwitchedIntro =
    "This conversation was started with a different AI provider and you are now taking over. The earlier messages "
    "are below as context; answer the final request as the continuation of that conversation. Tool calls listed "
    "below ran on the previous provider \u2014 do not assume their state is still live.";
inline constexpr std::string_view kAwayIntro =
    "While you were away, this conversation continued with a different AI provider. The messages you missed are "
    "below; answer the final request as the continuation of the whole conversation. Tool calls listed below ran on "
    "the other provider \u2014 do not assume their state is still live.";

// What the caller knows of the provider session the message goes to.
struct SessionContext {
  std::optional<std::string> session_id;  // absent when unknown
};

// The prompt to send instead of `prompt`, or none. `session` is set when
// the caller has a provider session context (a resumed run, or a message
// into a live run).
[[nodiscard]] std::optional<std::string> fork_history_prompt(const std::shared_ptr<sessions::WorkspaceHost>& workspace,
                                                             std::string_view chat, const doc::SessionDoc& doc,
                                                             const proto::HarnessId& harness, std::string_view prompt,
                                                             std::optional<std::string_view> exclude_entry,
                                                             const std::optional<SessionContext>& session);

// The message is one of the harness's own commands (never wrapped).
[[nodiscard]] bool is_native_command(std::string_view text, const proto::HarnessId& harness);

// The first `n` characters and "… [truncated]" when longer, else the text.
[[nodiscard]] std::string clip_for_history(std::string_view text, std::size_t n);
// The same with "…" alone.
[[nodiscard]] std::string clip_with_ellipsis(std::string_view text, std::size_t n);

}  // namespace quarn::engine::run
