// What a person or an agent is shown of entity records: question labels and
// outcomes, a chat's display status, the sidebar indicator, staleness of
// session reports, and the repository identity of a new Cloud space.
// Deterministic: the caller passes the current time. Pure functions, safe
// from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "proto/entities.h"
#include "proto/tool_call.h"

namespace quarn::proto::view {

// A session report older than this many milliseconds is stale.
inline constexpr int64_t kStaleAfterMs = 45000;

// One line of a resolved question.
struct AnswerLine {
  std::string label;
  std::string answer;
  bool custom = false;   // a chosen value is not an offered option
  bool skipped = false;  // no usable answer
  // "label → answer"
  [[nodiscard]] std::string display() const;
  friend bool operator==(const AnswerLine&, const AnswerLine&) = default;
};

// The outcome of a question request.
struct InputOutcome {
  enum class Kind { kPending, kEmpty, kNotAnswered, kAnswered };
  Kind kind = Kind::kPending;
  std::vector<AnswerLine> lines;  // one for kNotAnswered, one per question for kAnswered
  friend bool operator==(const InputOutcome&, const InputOutcome&) = default;
};

enum class DisplayStatus { kWorking, kAwaitingInput, kWaiting, kErrored, kCompleted, kIdle };
enum class SidebarIndicator { kNone, kWorking, kNeedsInput, kError };

// "working", "awaitingInput", "waiting", "errored", "completed", "idle".
[[nodiscard]] std::string_view display_status_text(DisplayStatus status);

// The pair of a chat's times that decides whether it is unread.
struct ChatTimes {
  std::optional<base::UtcTime> last_message_at;
  std::optional<base::UtcTime> last_seen_at;
  [[nodiscard]] bool unread() const;
  [[nodiscard]] static ChatTimes of(const Chat& chat) { return {chat.last_message_at, chat.last_seen_at}; }
};

// The heading of a question request ("Question" when none).
[[nodiscard]] std::string input_header(std::span<const UserInputQuestion> questions);

[[nodiscard]] InputOutcome input_outcome(std::span<const UserInputQuestion> questions, bool resolved,
                                         const std::optional<std::vector<UserInputAnswer>>& answers);

// What a transcript shows of an outcome: a line break, "question: " and the
// display text for each line; nothing while pending or empty.
[[nodiscard]] std::string outcome_transcript_lines(const InputOutcome& outcome);

// True when the session is active and its report older than 45 s.
[[nodiscard]] bool session_stale(const Session& session, base::UtcTime now);

// What the session waits on, unless its report is stale.
[[nodiscard]] std::optional<SessionWaiting> waiting(const std::optional<Session>& session, base::UtcTime now);

[[nodiscard]] DisplayStatus display_status_from(const ChatTimes& chat, const std::optional<Session>& session,
                                                base::UtcTime now);

[[nodiscard]] SidebarIndicator effective_indicator(const std::optional<Session>& session, base::UtcTime now);

// The web host every device names GitHub repositories by.
inline constexpr std::string_view kGithubHost = "github.com";

// The repository id a new Cloud space for `repo` (owner/name) takes over from
// the person's local spaces, or "github.com/<repo>" in lower case.
[[nodiscard]] std::string cloud_repository_id(std::span<const Space> spaces, std::string_view repo);

}  // namespace quarn::proto::view
