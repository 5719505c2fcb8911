// Answers to the requests Codex's app server sends its client during a turn:
// command, file-change and permission approvals, questions the model asks,
// and MCP forms. Policy answers go out at once; everything that needs the
// person is asked by a detached task, so the turn never waits for them.
// At most 32 requests of a run wait for the person at a time (the run's
// gate); one more is refused with -32000, never queued.
//
//   auto gate = std::make_shared<rt::Semaphore>(kPendingRequestLimit);
//   co_await handle_server_request(client, msg.id, msg.method, msg.params, access, ask, gate);
//
// Safe from any task; each request gets exactly one response.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.h"
#include "base/random.h"
#include "harness/harness.h"
#include "harness/rpc_client.h"
#include "proto/run_settings.h"
#include "rt/semaphore.h"

namespace quarn::codex {

inline constexpr std::size_t kPendingRequestLimit = 32;

// One question of "item/tool/requestUserInput": the key its answer goes back under, and the question put.
struct CodexQuestion {
  std::string codex_id;
  proto::UserInputQuestion question;
};

[[nodiscard]] json::Object decision_answer(bool accept);
// {"permissions": <as requested, null when absent>, "scope": "turn"}, or {"permissions": {}, ...} when refused.
[[nodiscard]] json::Object permissions_answer(const json::Value& params, bool accept);
[[nodiscard]] std::vector<CodexQuestion> parse_codex_questions(const json::Array& questions,
                                                               base::RandomSource& random = base::secure_random_source());

// The approval questions, texts as the person reads them.
[[nodiscard]] proto::UserInputQuestion command_question(const json::Value& params);
[[nodiscard]] proto::UserInputQuestion file_change_question(const json::Value& params);
[[nodiscard]] proto::UserInputQuestion permissions_question(const json::Value& params);

// Whether an answer to `question_id` carries the label "yes" (any case, exactly three letters).
[[nodiscard]] bool approved(const std::vector<proto::UserInputAnswer>& answers, std::string_view question_id);

// {"answers": {codex id: {"answers": [labels]}}} in question order.
[[nodiscard]] json::Object questions_answer(const std::vector<CodexQuestion>& questions,
                                            const std::vector<proto::UserInputAnswer>& answers);

// Takes a permit without waiting; on failure answers -32000 and returns none.
boost::asio::awaitable<std::optional<rt::SemaphorePermit>> reserve_pending_slot(
    const std::shared_ptr<rt::Semaphore>& pending, const harness::jsonrpc::RpcClient& client, const json::Value& id,
    std::string_view method);

// Answers one request of the app server (see the header comment).
boost::asio::awaitable<void> handle_server_request(const harness::jsonrpc::RpcClient& client, json::Value id,
                                                   std::string method, json::Value params, proto::AccessMode access,
                                                   harness::AskPerson ask, std::shared_ptr<rt::Semaphore> pending);

}  // namespace quarn::codex
