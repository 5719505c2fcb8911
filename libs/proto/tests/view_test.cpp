#include <gtest/gtest.h>

#include <string>

#include "proto/plan_usage.h"
#include "proto/view.h"

namespace quarn::proto {
namespace {

base::UtcTime at_ms(int64_t ms) { return *base::UtcTime::from_unix_millis(ms); }

UserInputQuestion question(std::string id, std::string header, std::string text, std::vector<std::string> options) {
  UserInputQuestion q;
  q.id = std::move(id);
  q.header = std::move(header);
  q.question = std::move(text);
  q.options = std::move(options);
  return q;
}

TEST(ViewTest, InputHeaderAndOutcome) {
  using K = view::InputOutcome::Kind;
  EXPECT_EQ(view::input_header({}), "Question");
  std::vector<UserInputQuestion> qs = {question("q1", "  ", "Which?", {})};
  EXPECT_EQ(view::input_header(qs), "Question");

  qs = {question("q1", "Pick  one", "Which colour?", {"Red", "Blue"}),
        question("q2", " Pick one", std::string(170, 'x'), {})};
  auto pending = view::input_outcome(qs, false, std::nullopt);
  EXPECT_EQ(pending.kind, K::kPending);
  EXPECT_EQ(view::input_outcome(qs, true, std::nullopt).kind, K::kEmpty);
  auto not_answered = view::input_outcome(qs, true, std::vector<UserInputAnswer>{});
  ASSERT_EQ(not_answered.kind, K::kNotAnswered);
  EXPECT_EQ(not_answered.lines[0], (view::AnswerLine{"Pick one", "Not answered", false, true}));

  std::vector<UserInputAnswer> answers = {{"q1", {"Red", "  my   own "}}, {"q2", {"  ", ""}}};
  auto answered = view::input_outcome(qs, true, answers);
  ASSERT_EQ(answered.kind, K::kAnswered);
  ASSERT_EQ(answered.lines.size(), 2u);
  // Headers equal after normalising: each question's text labels it.
  EXPECT_EQ(answered.lines[0], (view::AnswerLine{"Which colour?", "Red, \u201Cmy own\u201D", true, false}));
  EXPECT_EQ(answered.lines[1], (view::AnswerLine{std::string(160, 'x') + "\u2026", "Skipped", false, true}));
  EXPECT_EQ(answered.lines[0].display(), "Which colour? \u2192 Red, \u201Cmy own\u201D");
  EXPECT_EQ(view::input_outcome({}, true, answers).kind, K::kEmpty);
  EXPECT_EQ(view::outcome_transcript_lines(not_answered), "\nquestion: Pick one \u2192 Not answered");
  EXPECT_EQ(view::outcome_transcript_lines(pending), "");
}

Session working_session(int64_t updated_ms) {
  Session s;
  s.status = SessionStatus::kWorking;
  s.updated_at = at_ms(updated_ms);
  return s;
}

TEST(ViewTest, StalenessAndIndicators) {
  const int64_t now = 1'000'000'000;
  Session fresh = working_session(now - 45000);
  Session stale = working_session(now - 45001);
  EXPECT_FALSE(view::session_stale(fresh, at_ms(now)));
  EXPECT_TRUE(view::session_stale(stale, at_ms(now)));
  EXPECT_FALSE(view::session_stale(working_session(now + 60000), at_ms(now)));
  EXPECT_EQ(view::effective_indicator(fresh, at_ms(now)), view::SidebarIndicator::kWorking);
  EXPECT_EQ(view::effective_indicator(stale, at_ms(now)), view::SidebarIndicator::kNone);
  EXPECT_EQ(view::display_status_from({}, stale, at_ms(now)), view::DisplayStatus::kIdle);
  EXPECT_EQ(view::effective_indicator(std::nullopt, at_ms(now)), view::SidebarIndicator::kNone);
  Session errored = stale;
  errored.status = SessionStatus::kErrored;
  EXPECT_EQ(view::effective_indicator(errored, at_ms(now)), view::SidebarIndicator::kError);

  Session idle_waiting = working_session(now - 46000);
  idle_waiting.status = SessionStatus::kIdle;
  idle_waiting.waiting = SessionWaiting{at_ms(now - 50000), {}};
  EXPECT_FALSE(view::waiting(idle_waiting, at_ms(now)));
  EXPECT_NE(view::display_status_from({}, idle_waiting, at_ms(now)), view::DisplayStatus::kWaiting);
  idle_waiting.updated_at = at_ms(now - 1000);
  EXPECT_TRUE(view::waiting(idle_waiting, at_ms(now)));
  EXPECT_EQ(view::display_status_from({}, idle_waiting, at_ms(now)), view::DisplayStatus::kWaiting);
  EXPECT_EQ(view::display_status_text(view::DisplayStatus::kAwaitingInput), "awaitingInput");
}

TEST(ViewTest, DisplayStatusOfChats) {
  const int64_t now = 1'000'000'000;
  view::ChatTimes unread{at_ms(now - 10), at_ms(now - 20)};
  EXPECT_EQ(view::display_status_from(unread, std::nullopt, at_ms(now)), view::DisplayStatus::kCompleted);
  Session interrupted;
  interrupted.updated_at = at_ms(now);
  interrupted.last_turn_outcome = NativeTurnOutcome{DoneStatus::kInterrupted, at_ms(now)};
  EXPECT_EQ(view::display_status_from(unread, interrupted, at_ms(now)), view::DisplayStatus::kIdle);
  Session errored = interrupted;
  errored.status = SessionStatus::kErrored;
  EXPECT_EQ(view::display_status_from(unread, errored, at_ms(now)), view::DisplayStatus::kErrored);
  Session done_terminal;
  done_terminal.updated_at = at_ms(now);
  ProgramStatus report;
  report.id = "p";
  report.state = ProgramState::kDone;
  done_terminal.terminal_activity = TerminalActivity{"t", report, at_ms(now - 5)};
  view::ChatTimes seen_before{std::nullopt, at_ms(now - 30)};
  EXPECT_EQ(view::display_status_from(seen_before, done_terminal, at_ms(now)), view::DisplayStatus::kCompleted);
  view::ChatTimes seen_after{std::nullopt, at_ms(now)};
  EXPECT_EQ(view::display_status_from(seen_after, done_terminal, at_ms(now)), view::DisplayStatus::kIdle);
  Session blocked = done_terminal;
  blocked.terminal_activity->report.state = ProgramState::kBlocked;
  EXPECT_EQ(view::display_status_from(seen_after, blocked, at_ms(now)), view::DisplayStatus::kAwaitingInput);
}

TEST(ViewTest, CloudRepositoryId) {
  auto space = [](std::string id, std::string device, std::optional<std::string> repo, std::optional<std::string> rid,
                  int64_t created) {
    Space s;
    s.id = std::move(id);
    s.device_id = std::move(device);
    s.github_repo = std::move(repo);
    s.repository_id = std::move(rid);
    s.created_at = at_ms(created);
    return s;
  };
  EXPECT_EQ(view::cloud_repository_id({}, "Acme/Widget"), "github.com/acme/widget");
  std::vector<Space> spaces = {
      space("a", "cloud-1", "acme/widget", "commit:c0", 1),
      space("b", "d", "ACME/Widget", "repo-b", 1),
      space("c", "d", "acme/widget", "commit:x:y", 0),
      space("e", "d", "acme/widget", "commit:later", 5),
      space("d", "d", "acme/widget", "commit:early", 5),
  };
  EXPECT_EQ(view::cloud_repository_id(spaces, "acme/widget"), "commit:early");
  spaces.pop_back();
  spaces.pop_back();
  EXPECT_EQ(view::cloud_repository_id(spaces, "acme/widget"), "repo-b");
}

TEST(PlanUsageTest, ParseWhen) {
  auto v = [](const char* text) { return *json::parse_value(text); };
  auto zero = v("0");
  EXPECT_EQ(base::format_rfc3339(*plan_usage::parse_when(&zero)), "1970-01-01T00:00:00Z");
  auto frac = v("1.5");
  EXPECT_FALSE(plan_usage::parse_when(&frac));
  auto offset = v(R"("2025-03-01 08:00:00+01:00")");
  EXPECT_EQ(base::format_rfc3339(*plan_usage::parse_when(&offset)), "2025-03-01T07:00:00Z");
  auto junk = v(R"("soon")");
  EXPECT_FALSE(plan_usage::parse_when(&junk));
  auto null = v("null");
  EXPECT_FALSE(plan_usage::parse_when(&null));
  EXPECT_FALSE(plan_usage::parse_when(nullptr));
  auto huge = v("9223372036854775807");
  EXPECT_FALSE(plan_usage::parse_when(&huge));
}

TEST(PlanUsageTest, CodexPlan) {
  EXPECT_EQ(plan_usage::codex_plan("plus"), "ChatGPT Plus");
  EXPECT_EQ(plan_usage::codex_plan("team"), "ChatGPT Team");
  EXPECT_EQ(plan_usage::codex_plan("eDU"), "ChatGPT EDU");
  EXPECT_FALSE(plan_usage::codex_plan(""));
  EXPECT_FALSE(plan_usage::codex_plan(std::nullopt));
}

TEST(PlanUsageTest, CodexReplies) {
  auto codex = [](const char* text) { return plan_usage::codex(*json::parse_value(text)); };
  EXPECT_FALSE(codex(R"({"plan_type":"plus"})"));
  EXPECT_FALSE(codex(R"({"rate_limit":null,"plan_type":"plus"})"));
  auto r = codex(R"({"plan_type":"pro","rate_limit":{"primary_window":{"used_percent":150,"limit_window_seconds":18000,"reset_at":1700000000},)"
                 R"("secondary_window":{"used_percent":-10,"limit_window_seconds":604800}}})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->windows.size(), 2u);
  EXPECT_EQ(r->windows[0].label, "Session");
  EXPECT_FLOAT_EQ(r->windows[0].used_fraction, 1.5f);
  EXPECT_EQ(base::format_rfc3339(*r->windows[0].resets_at), "2023-11-14T22:13:20Z");
  EXPECT_EQ(r->windows[1].label, "Week");
  EXPECT_FLOAT_EQ(r->windows[1].used_fraction, -0.1f);
  EXPECT_FALSE(r->windows[1].resets_at);
  EXPECT_EQ(r->plan_label, "ChatGPT Pro");

  struct Len {
    const char* seconds;
    const char* label;
  };
  const Len lengths[] = {{"2592000", "Month"}, {"431999", "Session"}, {"432000", "Week"}, {"2419200", "Month"},
                         {"0", "Session"},     {"-5", "Session"},     {"1.5e6", "Session"}, {"18446744073709551615", "Session"}};
  for (const auto& l : lengths) {
    std::string text = std::string(R"({"rate_limit":{"primary_window":{"used_percent":1,"limit_window_seconds":)") +
                       l.seconds + "}}}";
    auto w = codex(text.c_str());
    ASSERT_TRUE(w) << l.seconds;
    EXPECT_EQ(w->windows[0].label, l.label) << l.seconds;
  }
  auto skipped = codex(R"({"plan_type":3,"rate_limit":{"primary_window":{"used_percent":"5"},"secondary_window":{"used_percent":5}}})");
  ASSERT_TRUE(skipped);
  ASSERT_EQ(skipped->windows.size(), 1u);
  EXPECT_FALSE(skipped->plan_label);
  EXPECT_FALSE(codex(R"({"plan_type":"","rate_limit":{"primary_window":{"used_percent":1}}})")->plan_label);
}

TEST(PlanUsageTest, ClaudeReplies) {
  auto claude = [](const char* text) { return plan_usage::claude(*json::parse_value(text)); };
  auto week = claude(R"({"seven_day":{"utilization":12.5,"resets_at":"2025-03-01T07:00:00+00:00"}})");
  ASSERT_TRUE(week);
  ASSERT_EQ(week->size(), 1u);
  EXPECT_EQ((*week)[0].label, "Week");
  EXPECT_FLOAT_EQ((*week)[0].used_fraction, 0.125f);
  EXPECT_FALSE(claude(R"({"other":1})"));
  EXPECT_FALSE(claude("[]"));
  auto both = claude(R"({"seven_day":{"utilization":1},"five_hour":{"utilization":2}})");
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].label, "Session");
}

}  // namespace
}  // namespace quarn::proto
