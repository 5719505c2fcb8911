#include "adapters/codex/server_requests.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Awaited calls are bound to a local first: g++ 12 may destroy the temporaries
// of a co_await expression twice.

#include <spdlog/spdlog.h>

#include "adapters/codex/elicitation.h"
#include "adapters/codex/internal/read.h"
#include "base/log/logger.h"
#include "base/text.h"
#include "base/uuid.h"
#include "harness/approval.h"
#include "rt/task.h"
#include "adapters/codex/internal/log.h"

namespace quarn::codex {

using namespace internal;
using harness::jsonrpc::RpcClient;

namespace {

using internal::logger;

constexpr std::string_view kAgent = "Codex";

// Waits for the person's answers; a withdrawn question gives none.
boost::asio::awaitable<harness::Answers> ask_person(const harness::AskPerson& ask,
                                                    std::vector<proto::UserInputQuestion> questions) {
  if (!ask) co_return harness::Answers{};
  auto rx = ask(std::move(questions));
  auto got = co_await rx.recv();
  co_return got ? std::move(*got) : harness::Answers{};
}

boost::asio::awaitable<void> ask_approval(RpcClient client, json::Value id, harness::AskPerson ask,
                                          rt::SemaphorePermit permit, proto::UserInputQuestion question,
                                          std::optional<json::Value> permissions_params) {
  const std::string qid = question.id;
  std::vector<proto::UserInputQuestion> qs;
  qs.push_back(std::move(question));
  auto asking = ask_person(ask, std::move(qs));
  const auto answers = co_await std::move(asking);
  const bool yes = approved(answers, qid);
  json::Object result = permissions_params ? permissions_answer(*permissions_params, yes) : decision_answer(yes);
  auto sending = client.respond(std::move(id), std::move(result));
  co_await std::move(sending);
  permit.release();
}

boost::asio::awaitable<void> ask_user_input(RpcClient client, json::Value id, harness::AskPerson ask,
                                            rt::SemaphorePermit permit, std::vector<CodexQuestion> questions) {
  std::vector<proto::UserInputQuestion> qs;
  for (const auto& q : questions) qs.push_back(q.question);
  auto asking = ask_person(ask, std::move(qs));
  const auto answers = co_await std::move(asking);
  json::Object result = questions_answer(questions, answers);
  auto sending = client.respond(std::move(id), std::move(result));
  co_await std::move(sending);
  permit.release();
}

boost::asio::awaitable<void> ask_elicitation(RpcClient client, json::Value id, harness::AskPerson ask,
                                             rt::SemaphorePermit permit, elicitation::ElicitationForm form) {
  auto asking = ask_person(ask, elicitation::questions_of(form));
  const auto answers = co_await std::move(asking);
  json::Object result = elicitation::reply(form, answers);
  auto sending = client.respond(std::move(id), std::move(result));
  co_await std::move(sending);
  permit.release();
}

std::string command_text(const json::Value& params) {
  const auto* c = member(params, "command");
  std::string out;
  if (c && c->is_string()) {
    out = c->get_string();
  } else if (c && c->is_array()) {
    bool first = true;
    for (const auto& part : c->get_array()) {
      if (!part.is_string()) continue;
      if (!first) out += ' ';
      out += part.get_string();
      first = false;
    }
  }
  return out;
}

std::string joined(const json::Value* list, std::string_view sep) {
  std::string out;
  if (!list || !list->is_array()) return out;
  for (const auto& v : list->get_array()) {
    if (!v.is_string()) continue;
    if (!out.empty()) out += sep;
    out += v.get_string();
  }
  return out;
}

}  // namespace

json::Object decision_answer(bool accept) {
  json::Object o;
  o["decision"] = accept ? "accept" : "decline";
  return o;
}

json::Object permissions_answer(const json::Value& params, bool accept) {
  json::Object o;
  if (accept) {
    const auto* p = member(params, "permissions");
    o["permissions"] = p ? *p : json::Value(nullptr);
  } else {
    o["permissions"] = json::Object{};
  }
  o["scope"] = "turn";
  return o;
}

std::vector<CodexQuestion> parse_codex_questions(const json::Array& questions, base::RandomSource& random) {
  auto first_text = [](const json::Value& v, std::initializer_list<std::string_view> keys) -> std::optional<std::string> {
    for (auto k : keys) {
      if (auto t = any_text(member(v, k))) return t;
    }
    return std::nullopt;
  };
  std::vector<CodexQuestion> out;
  for (std::size_t i = 0; i < questions.size(); ++i) {
    const auto& q = questions[i];
    CodexQuestion cq;
    auto id = first_text(q, {"id", "questionId", "question_id"});
    cq.codex_id = id && !id->empty() ? *id : "q" + std::to_string(i);
    auto header = first_text(q, {"header", "title", "label"});
    cq.question.header = header && !header->empty() ? *header : "Codex question";
    cq.question.question = first_text(q, {"question", "prompt", "text"}).value_or("");
    if (const auto* opts = member(q, "options"); opts && opts->is_array()) {
      for (const auto& o : opts->get_array()) {
        if (o.is_string()) {
          cq.question.options.emplace_back(o.get_string());
        } else if (const auto* label = member(o, "label")) {
          cq.question.options.push_back(any_text(label).value_or(""));
        } else if (const auto* value = member(o, "value")) {
          cq.question.options.push_back(any_text(value).value_or(""));
        } else {
          cq.question.options.emplace_back();
        }
      }
    }
    auto multi = bool_of(member(q, "multiSelect"));
    if (!multi) multi = bool_of(member(q, "multi_select"));
    cq.question.multi_select = multi.value_or(false);
    cq.question.id = base::new_uuid_v4_text(random);
    out.push_back(std::move(cq));
  }
  return out;
}

proto::UserInputQuestion command_question(const json::Value& params) {
  return harness::approval::command(kAgent, command_text(params));
}

proto::UserInputQuestion file_change_question(const json::Value& params) {
  std::vector<std::string> paths;
  if (const auto* cs = member(params, "changes"); cs && cs->is_array()) {
    for (const auto& c : cs->get_array()) {
      if (auto p = any_text(member(c, "path"))) paths.push_back(std::move(*p));
    }
  }
  return harness::approval::edit(kAgent, paths);
}

proto::UserInputQuestion permissions_question(const json::Value& params) {
  static const json::Value kNull;
  const auto* found = member(params, "permissions");
  const json::Value& perms = found ? *found : kNull;
  std::vector<std::string> items;
  if (const auto* net = at_pointer(perms, "/network/enabled"); net && net->is_bool() && net->get_bool())
    items.emplace_back("network access");
  const auto* fs = member(perms, "fileSystem");
  for (std::string_view access : {"write", "read"}) {
    const std::string paths = fs ? joined(member(*fs, access), ", ") : std::string();
    if (!paths.empty()) items.push_back(std::string(access) + " access to " + paths);
  }
  if (const auto* entries = fs ? member(*fs, "entries") : nullptr; entries && entries->is_array()) {
    for (const auto& e : entries->get_array()) {
      auto access = any_text(member(e, "access"));
      const auto* path = at_pointer(e, "/path/path");
      if (access && *access != "deny" && path && path->is_string())
        items.push_back(*access + " access to " + std::string(path->get_string()));
    }
  }
  std::string description;
  for (const auto& it : items) {
    if (!description.empty()) description += "; ";
    description += it;
  }
  if (description.empty()) description = "additional permissions";
  std::string reason;
  if (auto r = text(params, "reason")) reason = " (" + *r + ")";
  return harness::approval::yes_no_question("Approve permissions",
                                            "Codex wants " + description + reason + ". Allow it?");
}

bool approved(const std::vector<proto::UserInputAnswer>& answers, std::string_view question_id) {
  for (const auto& a : answers) {
    if (a.question_id != question_id) continue;
    for (const auto& l : a.labels) {
      if (l.size() == 3 && base::equals_ignore_ascii_case(l, "yes")) return true;
    }
  }
  return false;
}

json::Object questions_answer(const std::vector<CodexQuestion>& questions,
                              const std::vector<proto::UserInputAnswer>& answers) {
  json::Object out;
  for (const auto& q : questions) {
    json::Array labels;
    for (const auto& a : answers) {
      if (a.question_id != q.question.id) continue;
      for (const auto& l : a.labels) labels.emplace_back(json::String(l));
      break;
    }
    json::Object entry;
    entry["answers"] = std::move(labels);
    out[q.codex_id] = std::move(entry);
  }
  json::Object result;
  result["answers"] = std::move(out);
  return result;
}

boost::asio::awaitable<std::optional<rt::SemaphorePermit>> reserve_pending_slot(
    const std::shared_ptr<rt::Semaphore>& pending, const RpcClient& client, const json::Value& id,
    std::string_view method) {
  auto permit = pending ? pending->try_acquire() : std::nullopt;
  if (permit) co_return permit;
  logger()->warn("too many pending server requests; refusing " + std::string(method));
  std::string message = "client overloaded: too many pending requests";
  auto sending = client.respond_error(id, -32000, std::move(message));
  co_await std::move(sending);
  co_return std::nullopt;
}

boost::asio::awaitable<void> handle_server_request(const RpcClient& client, json::Value id, std::string method,
                                                   json::Value params, proto::AccessMode access,
                                                   harness::AskPerson ask, std::shared_ptr<rt::Semaphore> pending) {
  const bool full = access == proto::AccessMode::kFullAccess;
  const bool is_command = method == "item/commandExecution/requestApproval";
  const bool is_file = method == "item/fileChange/requestApproval";
  const bool is_perms = method == "item/permissions/requestApproval";
  if (is_command || is_file || is_perms) {
    const bool accept_now = full || (is_file && access == proto::AccessMode::kAutoAcceptEdits);
    if (accept_now) {
      json::Object answer = is_perms ? permissions_answer(params, true) : decision_answer(true);
      auto sending = client.respond(std::move(id), std::move(answer));
      co_await std::move(sending);
      co_return;
    }
    auto permit = co_await reserve_pending_slot(pending, client, id, method);
    if (!permit) co_return;
    proto::UserInputQuestion question;
    if (is_command) {
      question = command_question(params);
    } else if (is_file) {
      question = file_change_question(params);
    } else {
      question = permissions_question(params);
    }
    std::optional<json::Value> perms_params;
    if (is_perms) perms_params = std::move(params);
    rt::spawn(ask_approval(client, std::move(id), std::move(ask), std::move(*permit), std::move(question),
                           std::move(perms_params)));
    co_return;
  }
  if (method == "item/tool/requestUserInput") {
    static const json::Array kEmpty;
    const auto* qs = member(params, "questions");
    auto questions = parse_codex_questions(qs && qs->is_array() ? qs->get_array() : kEmpty);
    if (questions.empty()) {
      json::Object result;
      result["answers"] = json::Object{};
      auto sending = client.respond(std::move(id), std::move(result));
      co_await std::move(sending);
      co_return;
    }
    auto permit = co_await reserve_pending_slot(pending, client, id, method);
    if (!permit) co_return;
    rt::spawn(ask_user_input(client, std::move(id), std::move(ask), std::move(*permit), std::move(questions)));
    co_return;
  }
  if (method == "mcpServer/elicitation/request") {
    auto form = elicitation::build_form(params);
    if (!form) {
      logger()->info(log::event("declining an MCP elicitation Mirravel can't ask",
                                {{"mode", any_text(member(params, "mode")).value_or("")}}));
      json::Object result = elicitation::decline();
      auto sending = client.respond(std::move(id), std::move(result));
      co_await std::move(sending);
      co_return;
    }
    auto permit = co_await reserve_pending_slot(pending, client, id, method);
    if (!permit) co_return;
    rt::spawn(ask_elicitation(client, std::move(id), std::move(ask), std::move(*permit), std::move(*form)));
    co_return;
  }
  logger()->debug("unhandled server request: " + method);
  std::string message = "unsupported method: " + method;
  auto sending = client.respond_error(std::move(id), -32601, std::move(message));
  co_await std::move(sending);
}

}  // namespace quarn::codex
