// The arms that change the account's registry: `Mutate` (create, rename,
// configure, archive, move or delete chats; spaces; devices; sidebar pins)
// and `ForkSideChat` (a side chat copied up to the last complete answer).
//
//   install_mutate_arms(service, services);
#pragma once

#include <expected>
#include <string>

#include "engine/rpc/engine_rpc.h"
#include "engine/rpc/services.h"
#include "rpc/records/mutate_params.h"

namespace quarn::engine::rpc {

void install_mutate_arms(EngineRpc& service, const Services& services);

// One registry change on this device's host, with its clean-ups; the reply
// value ({"ok": true}, plus what "createChat" and "changeSidebarPin" add) or
// the refusal. Never waits: slow clean-ups run as detached tasks.
[[nodiscard]] std::expected<json::Value, qrpc::RpcError> apply_mutation(const Services& services,
                                                                       ::quarn::rpc::records::MutateParams params);

}  // namespace quarn::engine::rpc
