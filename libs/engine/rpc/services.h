// The engine's services as the RPC arms reach them: one struct of shared
// references, filled once by the engine's assembly before the first request.
//
//   install_queue_arms(service, services);   // each family installs its arms
//
// Every member is a cheap, thread-safe reference to a long-lived service; an
// arm copies what it needs into its closure.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "engine/commands/commands.h"
#include "engine/dochost/doc_host.h"
#include "engine/harnesses/harness_registry.h"
#include "engine/run/dispatch.h"
#include "engine/sessions/engine.h"
#include "engine/workspace_host/workspace_host.h"
#include "rt/watch.h"
#include "store/docs_store.h"

namespace quarn::engine::rpc {

struct Services {
  std::string device_id;
  std::filesystem::path data_dir;
  std::shared_ptr<store::DocsStore> store;
  std::shared_ptr<workspace_host::WorkspaceHost> workspace;
  std::shared_ptr<harnesses::HarnessRegistry> harnesses;
  std::shared_ptr<dochost::DocHost> docs;
  std::shared_ptr<sessions::SessionsEngine> sessions;
  std::shared_ptr<run::RunDriver> runs;
  std::shared_ptr<commands::Commands> commands;
  // This device's live session rows as a plain list (the sessions engine's
  // watch, forwarded).
  std::shared_ptr<rt::WatchSender<std::vector<proto::Session>>> live_sessions;
};

}  // namespace quarn::engine::rpc
