#include "engine/dochost/holds.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "engine/dochost/queue_ops.h"

namespace quarn::engine::dochost {

namespace {

const std::shared_ptr<spdlog::logger>& holds_log() {
  static const auto l = log::logger("quarn_engine::doc_host");
  return l;
}

std::optional<std::size_t> position_of(const std::vector<doc::SessionCommandEntry>& commands, std::string_view id) {
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (commands[i].id == id) return i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> command_message_id(const doc::SessionCommandEntry& command) {
  if (const auto* run = std::get_if<doc::CommandRun>(&command.payload)) return run->message_id;
  if (const auto* steer = std::get_if<doc::CommandSteer>(&command.payload)) {
    return steer->message_id.value_or(command.id);
  }
  return std::nullopt;
}

void record_stop(ChatDocHandle& handle, std::string_view stop_command_id) {
  std::lock_guard lock(handle.queue_state.last_stop_mu);
  handle.queue_state.last_stop = std::string(stop_command_id);
}

std::optional<std::string> cancelled_by_stop(ChatDocHandle& handle, const doc::SessionCommandEntry& command) {
  auto message_id = command_message_id(command);
  if (!message_id) return std::nullopt;
  std::string stop_id;
  {
    std::lock_guard lock(handle.queue_state.last_stop_mu);
    if (!handle.queue_state.last_stop) return std::nullopt;
    stop_id = *handle.queue_state.last_stop;
  }
  const auto commands = handle.doc()->read_commands();
  const auto mine = position_of(commands, command.id);
  const auto stop = position_of(commands, stop_id);
  if (mine && stop && *mine < *stop) return message_id;
  return std::nullopt;
}

bool live_turn_sent_earlier(ChatDocHandle& handle, const doc::SessionCommandEntry& command,
                            std::string_view message_id) {
  const auto entries = handle.doc()->read_entries_shared();
  auto newest = std::find_if(entries.rbegin(), entries.rend(),
                             [](const doc::SharedEntry& e) { return e->role == doc::MessageRole::User; });
  if (newest == entries.rend()) return false;
  const std::string& live_id = (*newest)->id;
  if (live_id == message_id) return false;
  const auto commands = handle.doc()->read_commands();
  return std::any_of(commands.begin(), commands.end(), [&](const doc::SessionCommandEntry& other) {
    if (other.id == command.id) return false;
    const auto* run = std::get_if<doc::CommandRun>(&other.payload);
    return run && run->message_id == live_id && other.issued_at <= command.issued_at;
  });
}

std::expected<void, core::EngineError> hold_until_turn_end(ChatDocHandle& handle, std::string_view message_id,
                                                           std::string_view text, std::int64_t issued_at_ms,
                                                           bool steer, const std::optional<proto::RunRequest>& request,
                                                           std::int64_t now_ms) {
  doc::QueuedMessage row;
  row.id = std::string(message_id);
  row.text = std::string(text);
  if (request) row.attachments = request->attachments;
  row.issued_by = handle.device_id();
  row.issued_at = std::min(issued_at_ms, now_ms);

  const doc::SessionDoc& d = *handle.doc();
  const auto queue = d.read_queue();
  if (std::any_of(queue.begin(), queue.end(), [&](const doc::QueuedMessage& m) { return m.id == message_id; })) {
    return {};
  }
  if (request) {
    std::lock_guard lock(handle.queue_state.turn_end_holds_mu);
    handle.queue_state.turn_end_holds.insert_or_assign(row.id, *request);
  }
  if (steer) {
    const std::size_t slot = steer_slot(handle, message_id);
    if (auto r = d.insert_queued(slot, row); !r) return std::unexpected(core::EngineError(r.error()));
  } else {
    if (auto r = d.push_queued(row); !r) return std::unexpected(core::EngineError(r.error()));
  }
  handle.pending_drain.store(false, std::memory_order_release);
  handle.queue_paused.store(false, std::memory_order_release);
  handle.publish_queue();
  return {};
}

std::optional<proto::RunRequest> request_from_chat_row(QueueRegistry* registry, std::string_view chat_id,
                                                       std::string_view prompt) {
  if (!registry) return std::nullopt;
  auto row = registry->chat_row(chat_id);
  if (!row) {
    holds_log()->warn(log::event("workspace chat read failed", {{"chat", chat_id}, {"error", row.error()}}));
    return std::nullopt;
  }
  if (!*row) return std::nullopt;
  const QueueChatRow& chat = **row;
  proto::RunRequest request;
  request.prompt = std::string(prompt);
  if (chat.config) {
    request.harness = chat.config->harness;
    request.model = chat.config->model;
    request.reasoning = chat.config->reasoning;
    request.model_options = chat.config->model_options;
    request.sandbox = chat.config->sandbox;
    request.access = chat.config->access;
    request.plan = chat.config->plan;
  } else {
    request.sandbox = proto::SandboxLevel::kWorkspaceWrite;
    request.access = proto::AccessMode::kFullAccess;
    request.plan = false;
  }
  request.cwd = chat.cwd.value_or("");
  request.auto_approve = false;
  return request;
}

}  // namespace quarn::engine::dochost
