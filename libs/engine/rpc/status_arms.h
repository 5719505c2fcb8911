// The arms about the engine itself: its identity ("EngineInfo"), readiness
// ("EngineReady"), sync report ("SyncStatus") and probes ("ProbeSync"); the
// desktop notification and viewport focus methods; the repository pickers.
// Notifications and repositories have no owner on this engine yet: their
// arms check what they read, then answer the not-built error.
//
//   install_status_arms(service, services);
#pragma once

#include "engine/rpc/engine_rpc.h"
#include "engine/rpc/services.h"

namespace quarn::engine::rpc {

void install_status_arms(EngineRpc& service, const Services& services);

}  // namespace quarn::engine::rpc
