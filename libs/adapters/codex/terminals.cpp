#include "adapters/codex/terminals.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Awaited calls are bound to a local first: g++ 12 may destroy the temporaries
// of a co_await expression twice.

#include <signal.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "adapters/codex/internal/read.h"
#include "adapters/codex/internal/log.h"
#include "base/log/logger.h"
#include "rt/time.h"

namespace quarn::codex {

namespace {

using internal::logger;

}  // namespace

std::optional<std::string> collect_terminal_ids(const json::Value& page, std::set<std::string>& ids) {
  if (const auto* data = internal::member(page, "data"); data && data->is_array()) {
    for (const auto& entry : data->get_array()) {
      if (auto pid = internal::text(entry, "processId")) ids.insert(std::move(*pid));
      if (auto item = internal::text(entry, "itemId")) ids.insert(std::move(*item));
    }
  }
  return internal::text(page, "nextCursor");
}

boost::asio::awaitable<void> background_terminals(std::string key, std::string thread_id,
                                                  harness::jsonrpc::RpcClient client,
                                                  rt::OneshotSender<TerminalListing> reply) {
  auto& clock = rt::current_clock();
  std::set<std::string> ids;
  std::optional<std::string> cursor;
  std::optional<std::set<std::string>> result;
  for (std::size_t page = 0; page < kListingPages; ++page) {
    json::Object params;
    params["threadId"] = thread_id;
    if (cursor) params["cursor"] = *cursor;
    auto asking = rt::timeout(clock, kListingPageLimit,
                              client.request("thread/backgroundTerminals/list", json::Value(std::move(params))));
    auto answer = co_await std::move(asking);
    if (!answer) break;  // a late page: the terminals count as unknown
    if (!*answer) {
      logger()->debug("background terminals unavailable: " + answer->error().message());
      break;
    }
    auto next = collect_terminal_ids(**answer, ids);
    if (!next || (cursor && *next == *cursor) || page + 1 == kListingPages) {
      result = std::move(ids);
      break;
    }
    cursor = std::move(next);
  }
  (void)std::move(reply).send(TerminalListing{std::move(key), std::move(result)});
}

namespace {

// {"threadId": thread, <key>: value}; a failure is logged after `failed`.
boost::asio::awaitable<void> request_logged(harness::jsonrpc::RpcClient client, std::string method, std::string thread_id,
                                            std::string_view key, std::string value, std::string_view failed) {
  json::Object params;
  params["threadId"] = thread_id;
  params[key] = value;
  auto asking = client.request(std::move(method), json::Value(std::move(params)));
  auto answer = co_await std::move(asking);
  if (!answer) logger()->debug(std::string(failed) + answer.error().message());
}

}  // namespace

boost::asio::awaitable<void> terminate_background_terminal(std::string thread_id, std::string process_id,
                                                           harness::jsonrpc::RpcClient client) {
  return request_logged(std::move(client), "thread/backgroundTerminals/terminate", std::move(thread_id), "processId",
                        std::move(process_id), "terminate failed: ");
}

boost::asio::awaitable<void> interrupt_on_cancel(std::string thread_id, std::string turn_id,
                                                 harness::jsonrpc::RpcClient client) {
  return request_logged(std::move(client), "turn/interrupt", std::move(thread_id), "turnId", std::move(turn_id),
                        "turn/interrupt failed (escalation will reap): ");
}

boost::asio::awaitable<void> escalate_interrupt(std::chrono::milliseconds first, std::chrono::milliseconds second,
                                                int target) {
  auto& clock = rt::current_clock();
  co_await rt::sleep_for(clock, first);
  (void)::kill(target, SIGTERM);
  co_await rt::sleep_for(clock, second);
  (void)::kill(target, SIGKILL);
}

int signal_target(int pid) { return ::getpgid(pid) == pid ? -pid : pid; }

}  // namespace quarn::codex
