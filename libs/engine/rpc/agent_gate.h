// The agent gate: what an agent running in a chat may ask of the engine,
// judged on the registry at that moment. It refuses what the agent's own chat
// may not do, narrows some requests to that chat, caps the sandbox and access
// of a chat the agent creates at its own chat's, makes a run it queues use
// the target chat's settings, and marks text it sends into a chat as coming
// from its chat. Calls of the app and of other devices pass unchanged.
//
//   auto params = gate_agent_request(engine, "QueueMessage", std::move(raw));
//   if (!params) co_return std::unexpected(params.error());
//
// Synchronous; reads only the registry's chat rows. Keeps no state.
#pragma once

#include <expected>
#include <string_view>

#include "engine/rpc/engine_rpc.h"

namespace quarn::engine::rpc {

[[nodiscard]] std::expected<json::Value, qrpc::RpcError> gate_agent_request(const EngineRpc& engine,
                                                                           std::string_view method,
                                                                           json::Value params);

// The label that names a sending chat: its first 8 characters, after the
// trimmed title when it has one ("Fix login (01234567)").
[[nodiscard]] std::string agent_sender_label(std::string_view chat_id, const std::optional<std::string>& title);

}  // namespace quarn::engine::rpc
