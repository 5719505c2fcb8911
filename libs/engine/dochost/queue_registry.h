// The workspace host as the queue's registry: a chat's row (its host device,
// folder and configuration) and the write of its source context.
//
//   QueueServices s{.store = store, .registry = workspace_queue_registry(workspace)};
//
// Every registry row carries a configuration, so rows read here always have
// one. Safe from any thread (the workspace host takes its own lock).
#pragma once

#include <memory>

#include "engine/dochost/queue_ports.h"
#include "engine/workspace_host/workspace_host.h"

namespace quarn::engine::dochost {

[[nodiscard]] std::shared_ptr<QueueRegistry> workspace_queue_registry(workspace_host::WorkspaceHost workspace);

}  // namespace quarn::engine::dochost
