#include "adapters/claude/control.h"

#include <spdlog/logger.h>

#include "adapters/claude/claude_harness.h"
#include "base/log/logger.h"
#include "base/text.h"
#include "base/uuid.h"
#include "harness/approval.h"
#include "rt/task.h"

namespace quarn::claude {

namespace {

const auto& control_log() {
  static const auto logger = log::logger("quarn_harness::claude");
  return logger;
}

void queue(rt::UnboundedSender<StdinMsg> tx, std::string line) { (void)tx.send(StdinLine{std::move(line)}); }

using json::member;

std::optional<std::string> string_member(const json::Value& v, std::string_view key) {
  const auto* m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

bool says_yes(std::string_view label) { return label.size() == 3 && base::to_ascii_lower(label) == "yes"; }

enum class ToolClass { kPlanExit, kEdit, kShell, kOther };

ToolClass classify(std::string_view name) {
  if (name == "ExitPlanMode") return ToolClass::kPlanExit;
  if (name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit") return ToolClass::kEdit;
  if (name == "Bash") return ToolClass::kShell;
  return ToolClass::kOther;
}

boost::asio::awaitable<void> approval_task(proto::UserInputQuestion question, json::Value input, std::string mode,
                                           bool plan_exit, std::string request_id,
                                           rt::OneshotReceiver<harness::Answers> rx,
                                           rt::UnboundedSender<StdinMsg> tx) {
  auto answers = co_await rx.recv();
  bool allow = false;
  if (answers) {
    for (const auto& a : *answers) {
      if (a.question_id != question.id) continue;
      for (const auto& l : a.labels) allow = allow || says_yes(l);
    }
  }
  json::Value decision = !allow     ? deny_response(kNotAllowed)
                         : plan_exit ? allow_with_mode_response(std::move(input), mode)
                                     : allow_response(std::move(input));
  queue(tx, control_response_line(request_id, std::move(decision)));
}

boost::asio::awaitable<void> question_task(std::string request_id, json::Value input, harness::AskPerson ask,
                                           rt::UnboundedSender<StdinMsg> tx) {
  auto questions = questions_of(input);
  std::expected<harness::Answers, rt::Closed> answers = std::unexpected(rt::Closed{});
  if (ask) {
    auto rx = ask(questions);
    answers = co_await rx.recv();
  }
  if (!answers || answers->empty()) {
    queue(tx, control_response_line(request_id, deny_response(kQuestionsDismissed)));
    co_return;
  }
  queue(tx, control_response_line(request_id, allow_response(answered_input(input, questions, *answers))));
}

}  // namespace

std::vector<proto::UserInputQuestion> questions_of(const json::Value& input) {
  std::vector<proto::UserInputQuestion> out;
  const auto* qs = member(input, "questions");
  if (qs == nullptr || !qs->is_array()) return out;
  for (const auto& e : qs->get_array()) {
    proto::UserInputQuestion q;
    q.id = base::new_uuid_v4_text();
    q.header = string_member(e, "header").value_or(string_member(e, "title").value_or("Question"));
    q.question = string_member(e, "question").value_or(string_member(e, "prompt").value_or(""));
    const auto* ms = member(e, "multiSelect");
    const auto* ms2 = member(e, "multi_select");
    if (ms != nullptr && ms->is_bool()) {
      q.multi_select = ms->get_bool();
    } else if (ms2 != nullptr && ms2->is_bool()) {
      q.multi_select = ms2->get_bool();
    }
    if (const auto* opts = member(e, "options"); opts != nullptr && opts->is_array()) {
      for (const auto& o : opts->get_array()) {
        if (o.is_string()) {
          q.options.emplace_back(o.get_string());
        } else if (member(o, "label") != nullptr) {
          q.options.push_back(string_member(o, "label").value_or(""));
        } else if (member(o, "value") != nullptr) {
          q.options.push_back(string_member(o, "value").value_or(""));
        } else {
          q.options.emplace_back();
        }
      }
    }
    out.push_back(std::move(q));
  }
  return out;
}

json::Value answered_input(const json::Value& input, const std::vector<proto::UserInputQuestion>& questions,
                           const harness::Answers& answers) {
  json::Object result = input.is_object() ? input.get_object() : json::Object();
  json::Object by_text;
  for (const auto& q : questions) {
    const proto::UserInputAnswer* found = nullptr;
    for (const auto& a : answers)
      if (a.question_id == q.id) {
        found = &a;
        break;
      }
    if (q.multi_select) {
      json::Array labels;
      if (found != nullptr)
        for (const auto& l : found->labels) labels.emplace_back(l);
      by_text[q.question] = std::move(labels);
    } else {
      by_text[q.question] = (found != nullptr && !found->labels.empty()) ? found->labels.front() : std::string();
    }
  }
  result["answers"] = std::move(by_text);
  return result;
}

void handle_control_request(ControlRequestFrame frame, bool title_only, const proto::RunRequest& request,
                            const harness::AskPerson& ask, const rt::UnboundedSender<StdinMsg>& stdin_tx) {
  auto& body = frame.request;
  if (body.subtype != "can_use_tool") {
    control_log()->debug("unhandled control_request subtype: {}", body.subtype);
    queue(stdin_tx, control_error_line(frame.request_id, "unsupported control request: " + body.subtype));
    return;
  }
  if (title_only) {
    queue(stdin_tx, control_response_line(frame.request_id, deny_response(kTitleToolsDenied)));
    return;
  }
  if (body.tool_name == "AskUserQuestion") {
    rt::spawn(question_task(frame.request_id, std::move(body.input), ask, stdin_tx));
    return;
  }
  const proto::AccessMode access = effective_access(request);
  const std::string mode = request.auto_approve ? "bypassPermissions"
                           : access == proto::AccessMode::kAutoAcceptEdits ? "acceptEdits"
                           : access == proto::AccessMode::kAuto            ? "auto"
                                                                            : "default";
  const ToolClass cls = classify(body.tool_name);
  const bool full = access == proto::AccessMode::kFullAccess;
  const bool allow = full ? true : cls == ToolClass::kEdit && access == proto::AccessMode::kAutoAcceptEdits;
  if (allow) {
    json::Value decision = cls == ToolClass::kPlanExit ? allow_with_mode_response(std::move(body.input), mode)
                                                       : allow_response(std::move(body.input));
    queue(stdin_tx, control_response_line(frame.request_id, std::move(decision)));
    return;
  }
  proto::UserInputQuestion question;
  switch (cls) {
    case ToolClass::kPlanExit:
      question.id = base::new_uuid_v4_text();
      question.header = "Approve plan";
      question.question = "Claude wants to start implementing its plan. Allow it?";
      question.options = {"Yes", "No"};
      break;
    case ToolClass::kEdit: {
      std::vector<std::string> paths;
      if (auto p = string_member(body.input, "file_path")) {
        paths.push_back(*p);
      } else if (auto n = string_member(body.input, "notebook_path")) {
        paths.push_back(*n);
      }
      question = harness::approval::edit(kAgentName, paths);
      break;
    }
    case ToolClass::kShell:
      question = harness::approval::command(kAgentName, string_member(body.input, "command").value_or(""));
      break;
    case ToolClass::kOther: {
      std::string name = body.tool_name;
      if (body.display_name && !base::trim(*body.display_name).empty()) name = *body.display_name;
      std::optional<std::string_view> detail;
      if (body.description) detail = *body.description;
      question = harness::approval::tool(kAgentName, name, detail);
      break;
    }
  }
  if (!ask) {
    // Nobody can be asked: the request is answered as a refusal.
    queue(stdin_tx, control_response_line(frame.request_id, deny_response(kNotAllowed)));
    return;
  }
  auto rx = ask({question});
  rt::spawn(approval_task(std::move(question), std::move(body.input), mode, cls == ToolClass::kPlanExit,
                          frame.request_id, std::move(rx), stdin_tx));
}

}  // namespace quarn::claude
