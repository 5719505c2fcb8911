// The chat command arms: "ListCommands" (an agent program's slash commands
// for the folder a request names, for the app's command menu) and
// "RelayCommand" (a command entry another device wrote, handed to this
// host's drain, which is not built yet).
//
//   install_chat_command_arms(service, services);
#pragma once

#include "engine/rpc/engine_rpc.h"
#include "engine/rpc/services.h"

namespace quarn::engine::rpc {

void install_chat_command_arms(EngineRpc& service, const Services& services);

}  // namespace quarn::engine::rpc
