// Side chats: a new chat whose transcript starts as a copy of another chat's
// transcript up to its last complete answer, then one fork entry.
//
//   auto chat = fork_side_chat(services, params);   // the new chat's row
#pragma once

#include <expected>

#include "engine/rpc/engine_rpc.h"
#include "engine/rpc/services.h"
#include "rpc/records/chat_params.h"

namespace quarn::engine::rpc {

// The source is "parentChatId" unless blank, else "sourceChatId". A repeated
// fork into the same chat with the same source answers the chat made first;
// an id in use by another chat is refused. Blocking (document saves).
[[nodiscard]] std::expected<proto::Chat, qrpc::RpcError> fork_side_chat(const Services& services,
                                                                       const ::quarn::rpc::records::ForkParams& params);

}  // namespace quarn::engine::rpc
