#include "rpc/guards.h"

#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "rpc/access.h"
#include "rpc/caller.h"

namespace quarn::rpc {

namespace {

const std::shared_ptr<spdlog::logger>& guards_log() {
  static const auto logger = log::logger("quarn::rpc::caller");
  return logger;
}

std::string chat_field(const std::optional<std::string>& chat) { return chat ? *chat : std::string(); }

// Whether a scoped guard for `chat` lets a chat-bound call through.
bool names_own_chat(const std::optional<std::string>& chat, const json::Value& params) {
  const json::Value* given = nullptr;
  if (const auto* obj = params.if_object()) given = obj->if_contains("chatId");
  if (given && given->is_string()) return chat && given->get_string() == *chat;
  return !chat;
}

}  // namespace

boost::asio::awaitable<HandleResult> AgentGuard::handle(std::string method, json::Value params) {
  if (!agent_allowed(method)) {
    guards_log()->warn(log::event("rpc: refused an agent's call outside its scope",
                          {{"method", method}, {"chat", chat_field(chat_)}}));
    co_return std::unexpected(
        RpcError::plain(method + " isn't open to agents: only the person can do that, in Mirravel"));
  }
  if (scoped_ && (method == "PublishImage" || method == "PublishVisual" || method == "AwaitBackground") &&
      !names_own_chat(chat_, params)) {
    guards_log()->warn(log::event("rpc: refused an agent's call on another chat",
                          {{"method", method}, {"chat", chat_field(chat_)}}));
    co_return std::unexpected(RpcError::plain(method + " acts on the calling chat only"));
  }
  co_return co_await with_caller(Caller::agent(chat_), inner_->handle(std::move(method), std::move(params)));
}

ServicePtr agent_service(ServicePtr inner, std::string chat) {
  return std::make_shared<AgentGuard>(std::move(chat), std::move(inner), true);
}

boost::asio::awaitable<HandleResult> RelayGuard::handle(std::string method, json::Value params) {
  if (local_only(method))
    co_return std::unexpected(RpcError::plain(method + " is only answered over this device's local IPC"));
  if (method == "InstallPlugin") {
    const json::Value* path = nullptr;
    if (const auto* obj = params.if_object()) path = obj->if_contains("path");
    if (path && !path->is_null())
      co_return std::unexpected(RpcError::plain(method + ": only this device's own window can do that"));
  }
  co_return co_await with_caller(Caller::peer(device_), inner_->handle(std::move(method), std::move(params)));
}

}  // namespace quarn::rpc
