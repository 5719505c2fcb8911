#include "adapters/codex/thread_open.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Awaited calls are bound to a local first: g++ 12 may destroy the temporaries
// of a co_await expression twice.

#include <spdlog/spdlog.h>

#include "adapters/codex/app_server.h"
#include "adapters/codex/internal/read.h"
#include "adapters/codex/turn_input.h"
#include "adapters/codex/internal/log.h"
#include "base/log/logger.h"

namespace quarn::codex {

using harness::HarnessError;

namespace {

using internal::logger;

std::optional<std::string> string_at(const json::Value& v, std::string_view key) {
  return internal::any_text(internal::member(v, key));
}

// Adds "mcp_servers.<name>.enabled": false for each server of the person's own Codex configuration.
void disable_own_servers(json::Object& params, const json::Value& answer) {
  const auto* config = internal::member(answer, "config");
  const auto* servers = config ? internal::member(*config, "mcp_servers") : nullptr;
  if (!servers || !servers->is_object()) return;
  auto* target = params.if_contains("config");
  if (!target || !target->is_object()) {
    params["config"] = json::Object{};
    target = params.if_contains("config");
  }
  for (const auto& entry : servers->get_object())
    target->get_object()["mcp_servers." + std::string(entry.key()) + ".enabled"] = false;
}

}  // namespace

OpenedThread read_opened_thread(const json::Value& answer, const std::string& requested_cwd) {
  static const json::Value kNull;
  const auto* thread = internal::member(answer, "thread");
  OpenedThread out;
  out.thread_id = thread ? string_at(*thread, "id").value_or("") : "";
  out.subagents = Subagents(out.thread_id);
  out.subagents.restore(thread ? *thread : kNull);
  out.cwd = string_at(answer, "cwd").value_or(requested_cwd);
  out.model_provider = string_at(answer, "modelProvider");
  out.model = string_at(answer, "model").value_or("");
  out.reasoning_effort = string_at(answer, "reasoningEffort");
  const auto* mode = internal::at_pointer(answer, "/collaborationMode/mode");
  out.plan_mode = mode && mode->is_string() && mode->get_string() == "plan";
  return out;
}

std::string restore_notice(std::string_view reason) {
  return "Couldn't restore the earlier Codex conversation (" + std::string(reason) +
         "), so this reply starts a new one without its context.";
}

boost::asio::awaitable<std::expected<json::Value, HarnessError>> resume_thread(harness::jsonrpc::RpcClient client,
                                                                             json::Object resume_params) {
  auto first = client.request("thread/resume", json::Value(resume_params));
  auto answer = co_await std::move(first);
  if (answer || answer.error().kind() != HarnessError::Kind::Protocol ||
      answer.error().text().find("is archived") == std::string::npos)
    co_return answer;
  logger()->info("thread/resume: thread archived; unarchiving it");
  json::Object unarchive;
  unarchive["threadId"] = resume_params["threadId"];
  auto unarchiving = client.request("thread/unarchive", json::Value(std::move(unarchive)));
  auto unarchived = co_await std::move(unarchiving);
  if (!unarchived) co_return std::unexpected(std::move(unarchived.error()));
  auto second = client.request("thread/resume", json::Value(std::move(resume_params)));
  auto again = co_await std::move(second);
  co_return again;
}

boost::asio::awaitable<std::expected<OpenedThread, HarnessError>> open_thread(
    harness::jsonrpc::RpcClient client, json::Object params, std::optional<std::string> resume_id, bool title,
    bool voice, std::string prompt, std::string requested_cwd) {
  if (voice) {
    json::Object account;
    account["refreshToken"] = false;
    auto reading = client.request("account/read", json::Value(std::move(account)));
    (void)co_await std::move(reading);
  }
  if (title) {
    json::Object read;
    read["includeLayers"] = false;
    auto reading = client.request("config/read", json::Value(std::move(read)));
    auto config = co_await std::move(reading);
    if (!config) co_return std::unexpected(std::move(config.error()));
    disable_own_servers(params, *config);
  }
  std::optional<std::string> notice;
  std::expected<json::Value, HarnessError> answer = std::unexpected(HarnessError::other(""));
  if (!resume_id) {
    auto starting = client.request("thread/start", json::Value(params));
    answer = co_await std::move(starting);
  } else {
    json::Object resume = params;
    resume["threadId"] = *resume_id;
    auto resuming = resume_thread(client, std::move(resume));
    answer = co_await std::move(resuming);
    if (!answer) {
      auto reason = resume_unrecoverable(answer.error());
      if (!reason) co_return std::unexpected(std::move(answer.error()));
      auto command = command_request(prompt, *resume_id);
      if (!command) co_return std::unexpected(std::move(command.error()));
      // A command acts on the earlier conversation: a fresh thread would be wrong.
      if (*command) co_return std::unexpected(std::move(answer.error()));
      logger()->warn("thread/resume failed (starting fresh): " + answer.error().message());
      notice = restore_notice(*reason);
      auto starting = client.request("thread/start", json::Value(params));
      answer = co_await std::move(starting);
    }
  }
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  OpenedThread opened = read_opened_thread(*answer, requested_cwd);
  opened.restore_notice = std::move(notice);
  co_return opened;
}

}  // namespace quarn::codex
