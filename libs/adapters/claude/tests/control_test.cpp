// The answers to Claude Code's control requests, by tool class, access and
// the person's answers.
#include "adapters/claude/control.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include "base/json/parse.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"

namespace quarn::claude {
namespace {

struct Outcome {
  std::string line;
  std::vector<std::vector<proto::UserInputQuestion>> asked;
};

// Handles one request; `labels` answers every question asked (none: the questions are withdrawn).
Outcome handle(const std::string& request_json, const proto::RunRequest& run, bool title,
               std::optional<std::vector<std::string>> labels) {
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  auto asked = std::make_shared<std::vector<std::vector<proto::UserInputQuestion>>>();
  harness::AskPerson ask = [asked, labels](std::vector<proto::UserInputQuestion> qs) {
    asked->push_back(qs);
    auto [tx, rx] = rt::oneshot<harness::Answers>();
    if (labels) {
      harness::Answers answers;
      for (const auto& q : qs) answers.push_back({q.id, *labels});
      (void)std::move(tx).send(std::move(answers));
    }
    return std::move(rx);
  };
  auto frame = parse_frame(request_json);
  EXPECT_TRUE(frame);
  auto line = rt::block_on(runtime.handle(), [](ControlRequestFrame f, proto::RunRequest run, bool title,
                                                harness::AskPerson ask) -> boost::asio::awaitable<std::string> {
    auto [tx, rx] = rt::unbounded<StdinMsg>();
    handle_control_request(std::move(f), title, run, ask, tx);
    auto msg = co_await rt::timeout(std::chrono::seconds(10), rx.recv());
    if (!msg || !*msg) co_return std::string("(nothing)");
    co_return std::get<StdinLine>(**msg).text;
  }(std::get<ControlRequestFrame>(frame->kind), run, title, ask));
  return Outcome{line, *asked};
}

std::string can_use(const std::string& tool, const std::string& input) {
  return R"({"type":"control_request","request_id":"q1","request":{"subtype":"can_use_tool","tool_name":")" + tool +
         R"(","input":)" + input + "}}";
}

proto::RunRequest with(proto::AccessMode access, bool auto_approve = false) {
  proto::RunRequest r;
  r.access = access;
  r.auto_approve = auto_approve;
  return r;
}

TEST(ClaudeControl, Decisions) {
  using AM = proto::AccessMode;
  const std::string allow_edit = R"("response":{"behavior":"allow","updatedInput":{"file_path":"/a"}})";
  struct Case {
    const char* name;
    std::string request;
    proto::RunRequest run;
    std::optional<std::vector<std::string>> labels;
    std::string expected;  // a part of the answer line
    std::size_t asked;
  };
  const std::vector<Case> cases = {
      {"edit allowed in accept-edits", can_use("Edit", R"({"file_path":"/a"})"), with(AM::kAutoAcceptEdits), {}, allow_edit, 0},
      {"edit asked in auto", can_use("Edit", R"({"file_path":"/a"})"), with(AM::kAuto), {{"Yes"}}, allow_edit, 1},
      {"plan exit with auto-approve", can_use("ExitPlanMode", "{}"), with(AM::kSupervised, true), {},
       R"("updatedPermissions":[{"type":"setMode","mode":"bypassPermissions","destination":"session"}])", 0},
      {"plan exit in full access", can_use("ExitPlanMode", "{}"), with(AM::kFullAccess), {},
       R"("mode":"default")", 0},
      {"plan exit approved in accept-edits", can_use("ExitPlanMode", "{}"), with(AM::kAutoAcceptEdits), {{"yes"}},
       R"("mode":"acceptEdits")", 1},
      {"a y is no yes", can_use("Bash", "{}"), with(AM::kSupervised), {{"y"}}, "The user did not allow this.", 1},
      {"yes with a space is no yes", can_use("Bash", "{}"), with(AM::kSupervised), {{"yes "}},
       "The user did not allow this.", 1},
      {"other subtype", R"({"type":"control_request","request_id":"q1","request":{"subtype":"hook_callback"}})",
       with(AM::kSupervised), {}, R"({"subtype":"error","request_id":"q1","error":"unsupported control request: hook_callback"})", 0},
      {"questions even in full access",
       can_use("AskUserQuestion",
               R"({"questions":[{"question":"Pick","options":[{"label":"A"},"B"],"multiSelect":true},{"title":"T","prompt":"Why"}],"answers":1,"z":2})"),
       with(AM::kFullAccess, true), {{"A", "B"}},
       R"("updatedInput":{"questions":[{"question":"Pick","options":[{"label":"A"},"B"],"multiSelect":true},{"title":"T","prompt":"Why"}],"answers":{"Pick":["A","B"],"Why":"A"},"z":2})",
       1},
      {"questions dismissed", can_use("AskUserQuestion", "{}"), with(AM::kSupervised), {{}},
       "The user dismissed the questions without answering.", 1},
  };
  for (const auto& c : cases) {
    auto out = handle(c.request, c.run, false, c.labels);
    EXPECT_NE(out.line.find(c.expected), std::string::npos) << c.name << ": " << out.line;
    EXPECT_EQ(out.asked.size(), c.asked) << c.name;
  }
}

TEST(ClaudeControl, QuestionsRead) {
  auto out = handle(can_use("AskUserQuestion",
                            R"({"questions":[{"title":"T","prompt":"P","multi_select":true,"multiSelect":"x","options":[{"value":"v"},{"label":3},7]},5]})"),
                    with(proto::AccessMode::kSupervised), false, std::nullopt);
  ASSERT_EQ(out.asked.size(), 1u);
  const auto& qs = out.asked[0];
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_EQ(qs[0].header, "T");
  EXPECT_EQ(qs[0].question, "P");
  EXPECT_TRUE(qs[0].multi_select);
  EXPECT_EQ(qs[0].options, (std::vector<std::string>{"v", "", ""}));
  EXPECT_EQ(qs[1].header, "Question");
  EXPECT_EQ(qs[0].id.size(), 36u);
  EXPECT_NE(qs[0].id, qs[1].id);
  EXPECT_NE(out.line.find("The user dismissed the questions without answering."), std::string::npos);
}

}  // namespace
}  // namespace quarn::claude
