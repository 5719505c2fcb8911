// The handlers that stand in front of the engine's service for callers other
// than the person: the agent guard and the peer guard. Each refuses what its
// caller may not do (with a plain-message RpcError) and runs everything else
// on the inner service with its caller recorded (rpc/caller.h).
//
//   auto svc = rpc::agent_service(engine, "chat-1");       // in-process agent tools
//   auto peer = std::make_shared<rpc::RelayGuard>(device_id, engine);
//
// Guards hold no state between calls and are safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "rpc/service.h"

namespace quarn::rpc {

// Serves an agent: only the methods of the agent list; when `scoped`,
// PublishImage, PublishVisual and AwaitBackground must name the guard's chat
// in their "chatId".
class AgentGuard final : public RpcService {
 public:
  AgentGuard(std::optional<std::string> chat, ServicePtr inner, bool scoped)
      : chat_(std::move(chat)), inner_(std::move(inner)), scoped_(scoped) {}

  boost::asio::awaitable<HandleResult> handle(std::string method, json::Value params) override;

  const std::optional<std::string>& chat() const noexcept { return chat_; }
  bool scoped() const noexcept { return scoped_; }

 private:
  std::optional<std::string> chat_;
  ServicePtr inner_;
  bool scoped_;
};

// An agent guard for `chat` with the chat check on.
[[nodiscard]] ServicePtr agent_service(ServicePtr inner, std::string chat);

// Serves calls relayed from another device of the account: refuses the
// local-only methods and InstallPlugin from a path.
class RelayGuard final : public RpcService {
 public:
  RelayGuard(std::optional<std::string> device, ServicePtr inner)
      : device_(std::move(device)), inner_(std::move(inner)) {}

  boost::asio::awaitable<HandleResult> handle(std::string method, json::Value params) override;

  const std::optional<std::string>& device() const noexcept { return device_; }

 private:
  std::optional<std::string> device_;
  ServicePtr inner_;
};

}  // namespace quarn::rpc
