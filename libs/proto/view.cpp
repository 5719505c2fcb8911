#include "proto/view.h"

#include <algorithm>

#include "base/text.h"
#include "base/unicode.h"

namespace quarn::proto::view {
namespace {

constexpr std::size_t kLabelChars = 160;

std::string shorten(std::string_view s, std::size_t n) {
  if (base::count_chars(s) <= n) return std::string(s);
  std::string out(base::first_chars(s, n));
  out.append("\u2026");
  return out;
}

std::string question_label(std::span<const UserInputQuestion> questions, std::size_t index) {
  const auto& q = questions[index];
  std::string header = base::collapse_white_space(q.header);
  if (!header.empty()) {
    bool unique = true;
    for (std::size_t k = 0; k < questions.size(); ++k) {
      if (k != index && base::collapse_white_space(questions[k].header) == header) unique = false;
    }
    if (unique) return header;
  }
  std::string text = base::collapse_white_space(q.question);
  if (!text.empty()) return shorten(text, kLabelChars);
  return header.empty() ? "Question" : header;
}

AnswerLine answer_line(std::span<const UserInputQuestion> questions, std::size_t index,
                       std::span<const UserInputAnswer> answers) {
  const auto& q = questions[index];
  AnswerLine line{question_label(questions, index), "Skipped", false, true};
  auto it = std::find_if(answers.begin(), answers.end(), [&](const auto& a) { return a.question_id == q.id; });
  if (it == answers.end()) return line;
  std::string text;
  bool custom = false;
  bool any = false;
  for (const auto& value : it->labels) {
    if (base::is_blank(value)) continue;
    bool offered = std::find(q.options.begin(), q.options.end(), value) != q.options.end();
    std::string part = shorten(base::collapse_white_space(value), kLabelChars);
    if (any) text.append(", ");
    any = true;
    if (offered) {
      text.append(part);
    } else {
      text.append("\u201C").append(part).append("\u201D");
      custom = true;
    }
  }
  if (!any) return line;
  return AnswerLine{line.label, text, custom, false};
}

bool active(const Session& s) {
  if (s.terminal_activity) {
    auto st = s.terminal_activity->report.state;
    if (st == ProgramState::kBlocked || st == ProgramState::kWorking) return true;
  }
  return s.status == SessionStatus::kAwaitingInput || s.status == SessionStatus::kWorking;
}

bool report_stale(const Session& s, base::UtcTime now) {
  __int128 nanos = (static_cast<__int128>(now.seconds) - s.updated_at.seconds) * 1'000'000'000 +
                   (static_cast<__int128>(now.nanos) - s.updated_at.nanos);
  __int128 ms = nanos / 1'000'000;  // truncated toward zero
  return ms > kStaleAfterMs;
}

std::optional<ProgramState> terminal_state(const Session& s) {
  if (!s.terminal_activity) return std::nullopt;
  return s.terminal_activity->report.state;
}

}  // namespace

std::string AnswerLine::display() const { return label + " \u2192 " + answer; }

std::string_view display_status_text(DisplayStatus status) {
  switch (status) {
    case DisplayStatus::kWorking: return "working";
    case DisplayStatus::kAwaitingInput: return "awaitingInput";
    case DisplayStatus::kWaiting: return "waiting";
    case DisplayStatus::kErrored: return "errored";
    case DisplayStatus::kCompleted: return "completed";
    case DisplayStatus::kIdle: return "idle";
  }
  return "idle";
}

bool ChatTimes::unread() const { return last_message_at && (!last_seen_at || *last_seen_at < *last_message_at); }

std::string input_header(std::span<const UserInputQuestion> questions) {
  if (questions.empty()) return "Question";
  std::string h = base::collapse_white_space(questions.front().header);
  return h.empty() ? "Question" : h;
}

InputOutcome input_outcome(std::span<const UserInputQuestion> questions, bool resolved,
                           const std::optional<std::vector<UserInputAnswer>>& answers) {
  if (!resolved) return {InputOutcome::Kind::kPending, {}};
  if (!answers) return {InputOutcome::Kind::kEmpty, {}};
  if (answers->empty()) {
    return {InputOutcome::Kind::kNotAnswered, {AnswerLine{input_header(questions), "Not answered", false, true}}};
  }
  if (questions.empty()) return {InputOutcome::Kind::kEmpty, {}};
  InputOutcome out{InputOutcome::Kind::kAnswered, {}};
  for (std::size_t i = 0; i < questions.size(); ++i) out.lines.push_back(answer_line(questions, i, *answers));
  return out;
}

std::string outcome_transcript_lines(const InputOutcome& outcome) {
  std::string out;
  for (const auto& line : outcome.lines) out.append("\nquestion: ").append(line.display());
  return out;
}

bool session_stale(const Session& session, base::UtcTime now) { return active(session) && report_stale(session, now); }

std::optional<SessionWaiting> waiting(const std::optional<Session>& session, base::UtcTime now) {
  if (!session || report_stale(*session, now)) return std::nullopt;
  return session->waiting;
}

SidebarIndicator effective_indicator(const std::optional<Session>& session, base::UtcTime now) {
  if (!session) return SidebarIndicator::kNone;
  auto t = terminal_state(*session);
  auto s = session->status;
  bool stale = report_stale(*session, now);
  if (t == ProgramState::kBlocked || s == SessionStatus::kAwaitingInput) {
    return stale ? SidebarIndicator::kNone : SidebarIndicator::kNeedsInput;
  }
  if (t == ProgramState::kWorking || s == SessionStatus::kWorking) {
    return stale ? SidebarIndicator::kNone : SidebarIndicator::kWorking;
  }
  if (t == ProgramState::kError || s == SessionStatus::kErrored) return SidebarIndicator::kError;
  return SidebarIndicator::kNone;
}

DisplayStatus display_status_from(const ChatTimes& chat, const std::optional<Session>& session_in,
                                  base::UtcTime now) {
  if (session_in && session_stale(*session_in, now)) return DisplayStatus::kIdle;
  std::optional<Session> session = session_in;
  if (session && session->waiting && report_stale(*session, now)) session->waiting.reset();
  if (session) {
    auto t = terminal_state(*session);
    auto s = session->status;
    if (t == ProgramState::kBlocked || s == SessionStatus::kAwaitingInput) return DisplayStatus::kAwaitingInput;
    if (t == ProgramState::kWorking || s == SessionStatus::kWorking) return DisplayStatus::kWorking;
    if (t != ProgramState::kError && s != SessionStatus::kErrored && session->waiting) return DisplayStatus::kWaiting;
    if (s == SessionStatus::kErrored && chat.unread()) return DisplayStatus::kErrored;
    if (session->terminal_activity &&
        (!chat.last_seen_at || *chat.last_seen_at < session->terminal_activity->updated_at)) {
      if (t == ProgramState::kDone) return DisplayStatus::kCompleted;
      if (t == ProgramState::kError) return DisplayStatus::kErrored;
    }
  }
  if (chat.unread() && (!session || !session->last_turn_outcome ||
                        session->last_turn_outcome->status != DoneStatus::kInterrupted)) {
    return DisplayStatus::kCompleted;
  }
  return DisplayStatus::kIdle;
}

std::string cloud_repository_id(std::span<const Space> spaces, std::string_view repo) {
  const Space* best = nullptr;
  auto key = [](const Space& s) { return std::make_tuple(!s.repository_id->starts_with("commit:"), s.created_at); };
  for (const auto& s : spaces) {
    if (s.device_id.starts_with("cloud-")) continue;
    if (!s.github_repo || !base::equals_ignore_ascii_case(*s.github_repo, repo)) continue;
    if (!s.repository_id) continue;
    std::string_view id = *s.repository_id;
    if (id.starts_with("commit:")) id.remove_prefix(7);
    if (id.find(':') != std::string_view::npos) continue;
    if (best == nullptr) {
      best = &s;
      continue;
    }
    auto a = key(s), b = key(*best);
    if (a < b || (a == b && s.id < best->id)) best = &s;
  }
  if (best != nullptr) return *best->repository_id;
  return std::string(kGithubHost) + "/" + base::to_lower(repo);
}

}  // namespace quarn::proto::view
