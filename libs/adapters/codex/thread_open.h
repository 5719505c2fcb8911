// Opening the Codex thread a session works on: a fresh "thread/start", or
// "thread/resume" of the chat's earlier thread (unarchiving it once when
// Codex says it is archived), falling back to a fresh thread with a notice
// when the earlier conversation can't be restored.
//
//   auto opened = co_await open_thread(client, params, request.resume, false, false, prompt, cwd);
//   if (opened && opened->restore_notice) send_error(*opened->restore_notice);
//
// The step awaits each answer without a limit of its own; the session races
// it against the run's cancellation. Safe from any task.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "adapters/codex/subagents.h"
#include "base/json/value.h"
#include "harness/harness_error.h"
#include "harness/rpc_client.h"

namespace quarn::codex {

// The thread a session works on, with its effective settings.
struct OpenedThread {
  std::string thread_id;
  Subagents subagents{""};
  std::string cwd;
  std::optional<std::string> model_provider;
  std::string model;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> restore_notice;
  bool plan_mode = false;
};

// The record of a start or resume answer (fallbacks for what is missing).
[[nodiscard]] OpenedThread read_opened_thread(const json::Value& answer, const std::string& requested_cwd);

// "Couldn't restore the earlier Codex conversation (<reason>), so this reply starts a new one without its context."
[[nodiscard]] std::string restore_notice(std::string_view reason);

// "thread/resume", with one "thread/unarchive" and a second resume when the thread is archived.
boost::asio::awaitable<std::expected<json::Value, harness::HarnessError>> resume_thread(
    harness::jsonrpc::RpcClient client, json::Object resume_params);

// Opens the thread (see the header comment). `params` is the session's
// thread configuration; the step works on its own copy.
boost::asio::awaitable<std::expected<OpenedThread, harness::HarnessError>> open_thread(
    harness::jsonrpc::RpcClient client, json::Object params, std::optional<std::string> resume_id, bool title,
    bool voice, std::string prompt, std::string requested_cwd);

}  // namespace quarn::codex
