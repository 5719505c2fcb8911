// Ending the runs of chats deleted elsewhere: the account's chat list comes
// from the workspace host; a chat that leaves it while it has a run on this
// device gets that run ended, each in a task of its own.
//
//   follow_chat_deletions(engine, workspace_chats, driver, runtime.handle());
//
// The follower holds the engine weakly and ends when the engine is gone or
// the chat list's sender is dropped. Chats absent from the list when it
// starts are never treated as deleted; a chat deleted and restored between
// two reads of the list is not noticed.
#pragma once

#include <memory>
#include <vector>

#include "engine/sessions/driver_neighbours.h"
#include "engine/sessions/engine.h"
#include "proto/entities.h"
#include "rt/runtime.h"
#include "rt/watch.h"

namespace quarn::engine::sessions {

// The workspace host's chat list as published on its watch.
using ChatList = std::shared_ptr<const std::vector<proto::Chat>>;

// Starts the detached follower task and returns at once.
void follow_chat_deletions(const SessionsEngine& engine, rt::WatchReceiver<ChatList> chats,
                           std::shared_ptr<RunDriver> driver, rt::Handle runtime);

}  // namespace quarn::engine::sessions
