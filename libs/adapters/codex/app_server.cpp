#include "adapters/codex/app_server.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Awaited calls are bound to a local first: g++ 12 may destroy the temporaries
// of a co_await expression twice.

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <filesystem>

#include <spdlog/spdlog.h>

#include "adapters/codex/internal/log.h"
#include "agentproc/registry.h"
#include "agentproc/tree.h"
#include "base/log/logger.h"
#include "base/text.h"
#include "base/uuid.h"
#include "harness/adapter_helpers.h"
#include "harness/background.h"
#include "harness/child_env.h"
#include "harness/lossy_lines.h"
#include "rt/task.h"
#include "rt/time.h"

namespace quarn::codex {

using harness::HarnessError;

namespace {

using internal::logger;

boost::asio::awaitable<void> read_stderr(harness::LossyLines lines, harness::StderrTail tail) {
  for (;;) {
    auto next = co_await lines.next_line();
    if (!next || !*next) break;
    logger()->debug("stderr: " + **next);
    tail.push(**next);
  }
  tail.finish();
}


std::string_view after_first_colon(std::string_view text) {
  const auto at = text.find(": ");
  return at == std::string_view::npos ? std::string_view() : text.substr(at + 2);
}

bool process_failure(const HarnessError& error) {
  if (error.kind() != HarnessError::Kind::Protocol) return false;
  const auto rest = after_first_colon(error.text());
  return rest.starts_with("app-server exited before responding") || rest.starts_with("app-server stdin closed");
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

bool AppServer::alive() {
  if (!child) return false;
  const bool exited = child->inner().try_wait().has_value();
  return !exited && !client.is_closed();
}

rt::Command app_server_command(std::string_view exe, const std::optional<std::string>& cwd) {
  rt::Command cmd;
  cmd.program = std::string(exe);
  cmd.args = {"app-server"};
  agentproc::owned::configure(cmd);
  harness::compose_child_path(cmd, exe);
  cmd.cwd = cwd;
  cmd.stdin_mode = rt::Stdio::pipe;
  cmd.stdout_mode = rt::Stdio::pipe;
  cmd.stderr_mode = rt::Stdio::pipe;
  cmd.kill_on_drop = true;
  return cmd;
}

std::expected<AppServer, HarnessError> spawn_app_server(const rt::Handle& handle, std::string_view exe,
                                                        const proto::RunRequest& request) {
  rt::Command cmd =
      app_server_command(exe, request.cwd.empty() ? std::nullopt : std::optional<std::string>(request.cwd));
  harness::apply_run_env(cmd, request.env);
  auto started = agentproc::registry::spawn(handle, cmd);
  if (!started) return std::unexpected(harness::spawn_error(started.error(), cmd.cwd, exe));
  auto child = std::make_unique<agentproc::owned::Child>(handle, std::move(*started));
  auto in = child->inner().take_stdin();
  if (!in) return std::unexpected(HarnessError::protocol("codex child has no stdin"));
  auto out = child->inner().take_stdout();
  if (!out) return std::unexpected(HarnessError::protocol("codex child has no stdout"));
  harness::StderrTail tail;
  if (auto err = child->inner().take_stderr()) {
    rt::spawn(handle, read_stderr(harness::LossyLines(handle, err->release()), tail));
  } else {
    tail.finish();
  }
  auto rpc = harness::jsonrpc::RpcClient::with_stdout_observer(handle, in->release(), out->release());
  return AppServer{std::move(child), std::move(rpc.client), std::move(rpc.incoming), std::move(tail)};
}

json::Object initialize_params(bool opt_out, std::string_view version) {
  json::Object info;
  info["name"] = "mirravel-native";
  info["title"] = "Mirravel";
  info["version"] = version;
  json::Object caps;
  caps["experimentalApi"] = true;
  if (opt_out) caps["optOutNotificationMethods"] = json::Array{"turn/diff/updated", "item/fileChange/outputDelta"};
  json::Object params;
  params["clientInfo"] = std::move(info);
  params["capabilities"] = std::move(caps);
  return params;
}

boost::asio::awaitable<std::expected<void, HarnessError>> initialize_attempt(harness::jsonrpc::RpcClient client,
                                                                             rt::Clock& clock, bool opt_out,
                                                                             std::string version) {
  json::Object params = initialize_params(opt_out, version);
  auto waiting = rt::timeout(clock, kInitializeLimit, client.request("initialize", std::move(params)));
  auto reply = co_await std::move(waiting);
  if (!reply) co_return std::unexpected(HarnessError::protocol(std::string(kInitializeTimedOut)));
  if (!*reply) co_return std::unexpected(std::move(reply->error()));
  co_return std::expected<void, HarnessError>{};
}

boost::asio::awaitable<std::expected<void, HarnessError>> initialize(AppServer& server, rt::Clock& clock,
                                                                     std::string_view version) {
  auto trying = initialize_attempt(server.client, clock, true, std::string(version));
  auto first = co_await std::move(trying);
  if (!first && !server.client.is_closed()) {
    auto again = initialize_attempt(server.client, clock, false, std::string(version));
    first = co_await std::move(again);
  }
  if (!first) co_return std::unexpected(std::move(first.error()));
  const bool sent = co_await server.client.notify("initialized");
  (void)sent;
  co_return std::expected<void, HarnessError>{};
}

boost::asio::awaitable<void> stop_app_server(AppServer& server, std::chrono::milliseconds grace) {
  server.client.stop();
  if (server.child) co_await agentproc::terminate_child(grace, server.child->inner());
}

boost::asio::awaitable<std::string> crash_description(AppServer& server) {
  co_await server.stderr_tail.settle();
  std::optional<rt::ExitStatus> status;
  if (server.child) {
    auto& clock = rt::Handle::current().clock();
    auto waiting = rt::timeout(clock, std::chrono::milliseconds(500), server.child->inner().wait_exit());
    auto waited = co_await std::move(waiting);
    status = waited ? std::optional<rt::ExitStatus>(*waited) : server.child->inner().try_wait();
  }
  co_return harness::crash_message("codex app-server", status, server.stderr_tail);
}

boost::asio::awaitable<std::string> failure_description(const HarnessError& error, AppServer& server) {
  if (server.client.is_closed() && process_failure(error)) {
    std::string text = co_await crash_description(server);
    co_return text;
  }
  co_return error.message();
}

std::string new_message_id() { return base::new_uuid_v4_text(); }

std::pair<std::string, std::string> rotate(std::string& id) {
  std::string previous = std::exchange(id, new_message_id());
  return {std::move(previous), id};
}

void send_turn_interrupt(const harness::jsonrpc::RpcClient& client, std::string thread_id, std::string turn_id) {
  auto task = [](harness::jsonrpc::RpcClient client, std::string thread, std::string turn) -> boost::asio::awaitable<void> {
    json::Object params;
    params["threadId"] = thread;
    params["turnId"] = turn;
    auto requesting = client.request("turn/interrupt", std::move(params));
    auto r = co_await std::move(requesting);
    if (!r) logger()->warn(log::event("turn/interrupt failed", {{"error", r.error().message()}}));
  };
  rt::spawn(task(client, std::move(thread_id), std::move(turn_id)));
}

bool process_alive(std::string_view pid) {
  if (pid.starts_with('+')) {
    pid.remove_prefix(1);
    if (pid.starts_with('-') || pid.starts_with('+')) return false;
  }
  if (pid.empty()) return false;
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), value, 10);
  if (ec != std::errc() || end != pid.data() + pid.size() || value < 1) return false;
  return ::kill(value, 0) == 0;
}

void prune_open_commands(OpenCommands& open, std::string_view turn_id, const std::optional<std::set<std::string>>& listed,
                         harness::background::BackgroundWork* outputs) {
  for (auto it = open.begin(); it != open.end();) {
    const auto& [item_id, cmd] = *it;
    if (!cmd.turn_id || *cmd.turn_id != turn_id) {
      ++it;
      continue;
    }
    bool keep = false;
    if (listed) {
      keep = listed->contains(item_id) || (cmd.process_id && listed->contains(*cmd.process_id));
    } else {
      keep = cmd.process_id && process_alive(*cmd.process_id);
    }
    if (keep) {
      ++it;
      continue;
    }
    if (outputs) outputs->clear_output(item_id);
    it = open.erase(it);
  }
}

void publish_background(harness::background::BackgroundWork& work, const OpenCommands& open,
                        const std::optional<std::string>& exclude_a, const std::optional<std::string>& exclude_b) {
  std::vector<proto::BackgroundTask> tasks;
  for (const auto& [id, cmd] : open) {
    if (cmd.turn_id && (cmd.turn_id == exclude_a || cmd.turn_id == exclude_b)) continue;
    tasks.push_back(proto::BackgroundTask{id, cmd.command, std::nullopt, cmd.started_at});
  }
  std::stable_sort(tasks.begin(), tasks.end(), [](const auto& a, const auto& b) {
    if (a.started_at != b.started_at) return a.started_at < b.started_at;
    return a.id < b.id;
  });
  work.set(std::move(tasks));
}

std::optional<std::string> resume_unrecoverable(const HarnessError& error) {
  if (error.kind() != HarnessError::Kind::Protocol) return std::nullopt;
  if (process_failure(error)) return std::nullopt;
  const std::string text = base::to_ascii_lower(error.text());
  if (contains_any(text, {"no rollout", "thread not found", "session not found", "conversation not found"}))
    return "it isn't saved on this device";
  if (contains_any(text, {"failed to read thread", "rollout at"})) {
    if (contains_any(text, {"os error", "permission denied", "locked", "busy", "too many open files", "timed out"}))
      return std::nullopt;
    if (contains_any(text, {"is empty"})) return "its saved history is empty";
    if (contains_any(text, {"valid utf-8", "failed to parse", "parse error", "expected value", "eof while parsing",
                            "invalid json"}))
      return "its saved history couldn't be read";
    return std::nullopt;
  }
  if (contains_any(text, {"invalid session id", "invalid thread id"})) return "Codex doesn't recognize its id";
  return std::nullopt;
}

std::string shown_command(std::string_view command) {
  const std::string_view trimmed = base::trim(command);
  std::size_t at = trimmed.find(" -lc ");
  std::size_t len = 5;
  if (at == std::string_view::npos) {
    at = trimmed.find(" -c ");
    len = 4;
  }
  if (at == std::string_view::npos) return std::string(trimmed);
  const std::string_view before = trimmed.substr(0, at);
  const std::size_t sep = before.find_last_of("/\\");
  const std::string_view shell = sep == std::string_view::npos ? before : before.substr(sep + 1);
  if (shell != "sh" && shell != "zsh" && shell != "bash" && shell != "fish" && shell != "dash")
    return std::string(trimmed);
  std::string_view rest = base::trim(trimmed.substr(at + len));
  if (rest.size() > 1 && rest.front() == '"' && rest.back() == '"') return std::string(rest.substr(1, rest.size() - 2));
  if (rest.size() > 1 && rest.front() == '\'' && rest.back() == '\'') {
    std::string inner(rest.substr(1, rest.size() - 2));
    std::string out;
    for (std::size_t i = 0; i < inner.size();) {
      if (inner.compare(i, 4, "'\\''") == 0) {
        out += '\'';
        i += 4;
      } else {
        out += inner[i++];
      }
    }
    return out;
  }
  return std::string(rest);
}

}  // namespace quarn::codex
