// The arms that feed a client what it shows: the chat, space and session
// lists, the sidebar preferences, one chat's transcript, and which chat the
// person looks at.
//
//   install_list_arms(service, services);
#pragma once

#include "engine/rpc/engine_rpc.h"
#include "engine/rpc/services.h"

namespace quarn::engine::rpc {

// WatchChats, WatchSpaces, WatchSessions, WatchSidebarPreferences,
// WatchDocMessages, FocusChat. `services.live_sessions` must be set.
void install_list_arms(EngineRpc& service, const Services& services);

}  // namespace quarn::engine::rpc
