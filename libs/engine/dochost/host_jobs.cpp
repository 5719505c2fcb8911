#include "engine/dochost/host_jobs.h"

#include <spdlog/spdlog.h>

#include "base/log/logger.h"

namespace quarn::engine::dochost {

std::function<bool()> update_quiescence(QuiescenceSources sources, std::optional<DocHost> host) {
  return [sources = std::move(sources), host = std::move(host)] {
    if (sources.sessions && sources.sessions->any_active()) return false;
    if (sources.plugin_agent && sources.plugin_agent->work_in_flight()) return false;
    if (sources.commands && sources.commands->running()) return false;
    return !host || !host->has_waiting_commands();
  };
}

void run_local_import(LocalImporter& importer, const std::filesystem::path& source, const ImportItemSink& sink) {
  auto r = importer.run(source, sink);
  if (r) return;
  static const auto lg = log::logger("quarn_engine::doc_host");
  lg->error(log::event("local import failed", {{"error", r.error().message()}}));
  json::Object summary;
  summary["kind"] = "summary";
  for (const char* key : {"importedChats", "importedSpaces", "skippedChats", "skippedSpaces", "journalsCopied",
                          "ledgerRowsMerged"})
    summary[key] = 0;
  json::Array errors;
  errors.emplace_back(r.error().message());
  summary["errors"] = std::move(errors);
  sink(std::move(summary));
}

void space_watch_job(const std::weak_ptr<SpaceEntry>& weak, FsWatchHub& hub) {
  auto entry = weak.lock();
  if (!entry) return;
  auto watch = hub.watch_recursive(entry->path, entry->events);
  std::unique_ptr<FsWatch> old;
  {
    std::lock_guard l(entry->watch_mu);
    old = std::move(entry->watch);
    entry->watch = std::move(watch);
  }
}

}  // namespace quarn::engine::dochost
