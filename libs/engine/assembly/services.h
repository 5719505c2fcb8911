// The engine's services opened on one data directory and wired to each
// other: documents store, workspace host, harness registry, document host,
// sessions engine with its run journal, run driver, background commands and
// the uploads store; automatic chat titles and the end of runs of chats
// deleted elsewhere.
//
//   auto services = co_await open_services({.data_dir = dir, .device_id = id});
//   ...
//   co_await close_services(*services);
//
// Opening writes to the data directory: take its instance lock first.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/assembly/bridges.h"
#include "engine/core/engine_error.h"
#include "engine/harnesses/platform.h"
#include "engine/rpc/services.h"
#include "engine/uploads/uploads.h"

namespace quarn::engine::dochost {
class QueueOps;
class HostDrain;
}  // namespace quarn::engine::dochost

namespace quarn::engine::assembly {

struct ServicesConfig {
  std::filesystem::path data_dir;
  std::string device_id;
  std::string device_name = "unknown-device";
  proto::HarnessId default_harness = proto::HarnessId::Kind::ClaudeCode;
  // The adapters of this platform's harnesses; empty: the mock agent and
  // Claude Code.
  std::optional<harnesses::PlatformAdapters> adapters;
  // Environment lookup of the run driver (timing knobs); empty: the process's.
  run::EnvReader env;
  // The clock the uploads store dates unfinished uploads by; null: the system's.
  const base::Clock* clock = nullptr;
};

// The opened services and the bridges that join them.
struct EngineServices : rpc::Services {
  std::shared_ptr<sessions::RunJournal> journal;
  std::shared_ptr<SendState> sends = std::make_shared<SendState>();
  std::shared_ptr<SessionsDocHost> sessions_docs;
  std::shared_ptr<SessionsRunDriver> recovery_driver;
  std::shared_ptr<dochost::QueueRegistry> queue_registry;
  std::shared_ptr<dochost::QueueOps> queue;
  std::shared_ptr<dochost::HostDrain> drain;
  // The engine's environment lookup (empty: the process's).
  run::EnvReader env;
  // The uploads store on the data directory's "uploads" folder.
  std::optional<uploads::Uploads> uploads;
};

// The built-in adapters: the mock agent with its built-in script and Claude Code.
[[nodiscard]] harnesses::PlatformAdapters default_adapters();

// A projectless chat's folder ("~/.mirravel-light/scratch/<name>") becomes
// that folder under `scratch`, created; a leading "~" is the home folder;
// any other path is kept. The error is the text for the person.
[[nodiscard]] std::expected<std::string, std::string> resolve_chat_cwd(std::string_view cwd,
                                                                      const std::filesystem::path& scratch);

// Opens and wires every service; an error when the store, the journal or
// the registry cannot be opened. Run it on the engine's runtime.
[[nodiscard]] std::expected<std::shared_ptr<EngineServices>, core::EngineError> open_services(ServicesConfig config);

// Start-up recovery of turns cut by a crash or a shutdown (blocking work,
// run on a blocking thread); the number of chats recovered.
boost::asio::awaitable<std::expected<std::uint64_t, std::string>> recover_interrupted_turns(
    std::shared_ptr<EngineServices> services);

// The orderly end: runs are cut ("Run interrupted by engine shutdown"), then
// background commands stopped, host tasks ended, documents, journals and the
// registry saved.
boost::asio::awaitable<void> close_services(std::shared_ptr<EngineServices> services);

}  // namespace quarn::engine::assembly
