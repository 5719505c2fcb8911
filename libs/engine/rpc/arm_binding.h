// Binding an arm made as a plain coroutine function to the services it
// reaches. The closure is built here, outside any coroutine: a lambda
// capturing a coroutine's parameters miscompiles under g++ 12.
//
//   service.set_handler("Mutate", bind_arm(services, mutate_arm));
#pragma once

#include "engine/rpc/engine_rpc.h"
#include "engine/rpc/services.h"

namespace quarn::engine::rpc {

using ServicesArm = Async (*)(Services, json::Value);

inline EngineRpc::Handler bind_arm(const Services& s, ServicesArm arm) {
  return [s, arm](EngineRpc&, std::string_view, json::Value params) -> Async { return arm(s, std::move(params)); };
}

}  // namespace quarn::engine::rpc
