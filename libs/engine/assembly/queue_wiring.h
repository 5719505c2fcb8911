// The message queue joined to the engine: the queue operations, the host
// drain with the run driver, prompts and holds behind its ports, and the
// queue's RPC arms.
//
//   wire_queue(*services);                        // at open, before chats open
//   install_queue_rpc(service, *services);        // with the other arms
#pragma once

#include "engine/assembly/services.h"
#include "engine/rpc/engine_rpc.h"

namespace quarn::engine::assembly {

// Builds the queue operations and the host drain and hands the drain to the
// document host's chat tasks.
void wire_queue(EngineServices& services);

// QueueMessage, QueueCommand, queue moves and edits, WatchQueue, StopWaiting,
// and the drain's edit leases, send now, steer now, remove and retries.
void install_queue_rpc(rpc::EngineRpc& service, const EngineServices& services);

}  // namespace quarn::engine::assembly
