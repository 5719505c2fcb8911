// Three small jobs that run on the host's side of other services: the
// update quiescence check, the local import's failure summary, and the
// space folder watch job.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "base/json/value.h"
#include "engine/core/engine_error.h"
#include "engine/dochost/doc_host.h"
#include "engine/dochost/ports.h"
#include "rt/channel.h"

namespace quarn::engine::dochost {

// --- update quiescence ---
// The plugin agent interface: whether its guarded slot holds work in flight.
class PluginAgentSlot {
 public:
  virtual ~PluginAgentSlot() = default;
  virtual bool work_in_flight() = 0;
};
// The chat background commands service.
class BackgroundCommands {
 public:
  virtual ~BackgroundCommands() = default;
  virtual bool running() = 0;
};
struct QuiescenceSources {
  std::shared_ptr<SessionsEngine> sessions;
  std::shared_ptr<PluginAgentSlot> plugin_agent;
  std::shared_ptr<BackgroundCommands> commands;
};
// True when nothing a person would lose runs or is about to run: no active
// run, no plugin agent work, no background command and, when `host` is
// given, no waiting command of an open chat. Looks only; safe from any thread.
std::function<bool()> update_quiescence(QuiescenceSources sources, std::optional<DocHost> host);

// --- local import ---
using ImportItemSink = std::function<void(json::Value)>;
class LocalImporter {
 public:
  virtual ~LocalImporter() = default;
  // Copies chats and spaces from `source`, sending progress items and its own summary.
  virtual std::expected<void, core::EngineError> run(const std::filesystem::path& source,
                                                     const ImportItemSink& sink) = 0;
};
// Runs the import; on failure logs "local import failed" and sends one
// summary item carrying the error, so that the client always gets a summary.
void run_local_import(LocalImporter& importer, const std::filesystem::path& source, const ImportItemSink& sink);

// --- space folder watch ---
// A registered watch; dropping it ends the watch.
class FsWatch {
 public:
  virtual ~FsWatch() = default;
};
class FsWatchHub {
 public:
  virtual ~FsWatchHub() = default;
  // Watches `path` and everything below it, delivering to `events`.
  virtual std::unique_ptr<FsWatch> watch_recursive(const std::filesystem::path& path,
                                                   rt::UnboundedSender<std::monostate> events) = 0;
};
struct SpaceEntry {
  std::filesystem::path path;
  rt::UnboundedSender<std::monostate> events;
  std::mutex watch_mu;
  std::unique_ptr<FsWatch> watch;  // guarded by watch_mu
};
// Registers the space's folder with the hub and stores the watch in the
// entry (replacing and so ending an earlier one). Blocking: run it on the
// blocking pool. A space dropped before the job runs registers nothing.
void space_watch_job(const std::weak_ptr<SpaceEntry>& entry, FsWatchHub& hub);

}  // namespace quarn::engine::dochost
