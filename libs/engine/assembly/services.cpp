#include "engine/assembly/services.h"

#include <cstdlib>
#include <system_error>

#include <spdlog/spdlog.h>

#include "adapters/claude/claude_harness.h"
#include "adapters/codex/codex_harness.h"
#include "adapters/mock/mock_harness.h"
#include "base/log/logger.h"
#include "engine/assembly/queue_wiring.h"
#include "engine/assembly/uploads_wiring.h"
#include "engine/dochost/queue_registry.h"
#include "engine/core/data_dir.h"
#include "engine/sessions/chat_deletions.h"
#include "engine/sessions/git_reads.h"
#include "engine/sessions/run_journal.h"
#include "engine/sessions/stale_recovery.h"
#include "rt/task.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarn::engine::assembly {
namespace {

namespace fs = std::filesystem;
using core::EngineError;

const std::shared_ptr<spdlog::logger>& services_log() {
  static const auto l = log::logger("quarn_engine::assembly");
  return l;
}

boost::asio::awaitable<std::shared_ptr<void>> held_gate(std::shared_ptr<harnesses::HarnessRegistry> registry,
                                                        proto::HarnessId id) {
  auto gate = registry->acquire_gate(id);
  harnesses::SharedGate held = co_await std::move(gate);
  co_return std::shared_ptr<void>(std::move(held));
}

// The person's message is on disk before its run starts: a crash a moment
// later must neither lose it nor leave the cut turn without its prompt.
std::expected<void, doc::DocError> write_user_message_durably(const dochost::DocHost& docs,
                                                              sessions::ChatDocHandle& handle,
                                                              std::string_view message_id, std::string_view prompt,
                                                              std::int64_t now_ms) {
  auto written = run::write_user_entry(handle, message_id, prompt, now_ms);
  if (!written) return written;
  if (auto* bridged = dynamic_cast<SessionsChatHandle*>(&handle)) docs.save_snapshot(*bridged->inner(), false);
  return written;
}

run::RunNeighbours run_neighbours(const std::shared_ptr<harnesses::HarnessRegistry>& registry, run::EnvReader env,
                                  dochost::DocHost docs, std::shared_ptr<run::ImageStore> images) {
  run::RunNeighbours n;
  n.images = std::move(images);
  n.write_user_message = [docs](sessions::ChatDocHandle& handle, std::string_view id, std::string_view prompt,
                                std::int64_t now) { return write_user_message_durably(docs, handle, id, prompt, now); };
  n.resolve_harness = [registry](const proto::HarnessId& id) { return registry->resolve(id); };
  n.resolve_chat_cwd = resolve_chat_cwd;
  n.acquire_gate = [registry](proto::HarnessId id) { return held_gate(registry, id); };
  n.env = std::move(env);
  return n;
}

// The sessions engine's rows as the plain list the registry merge takes.
boost::asio::awaitable<void> forward_sessions(rt::WatchReceiver<sessions::SessionList> rows,
                                              std::shared_ptr<rt::WatchSender<std::vector<proto::Session>>> out) {
  for (;;) {
    if (auto list = rows.get_and_update()) out->send(*list);
    const bool changed = co_await rows.changed();
    if (!changed) co_return;
  }
}

// The workspace host's chat list as the deletion follower takes it.
boost::asio::awaitable<void> forward_chats(rt::WatchReceiver<std::vector<proto::Chat>> chats,
                                           rt::WatchSender<sessions::ChatList> out) {
  for (;;) {
    const bool changed = co_await chats.changed();
    if (!changed) co_return;
    out.send(std::make_shared<const std::vector<proto::Chat>>(chats.get_and_update()));
  }
}

// Made outside the coroutine (g++ 12 mishandles lambdas capturing a
// coroutine's parameters).
std::function<std::expected<std::uint64_t, std::string>()> recovery_job(std::shared_ptr<EngineServices> services,
                                                                        sessions::RecoveryWiring wiring) {
  return [services = std::move(services), wiring = std::move(wiring)] {
    return sessions::recover_stale(*services->sessions, wiring);
  };
}

}  // namespace

constexpr std::string_view kScratchPrefix = "~/.mirravel-light/scratch/";

// A projectless chat's folder ("~/.mirravel-light/scratch/<name>") becomes
// that folder under the scratch root, created; a leading "~" is the home
// folder; any other path is kept.
std::expected<std::string, std::string> resolve_chat_cwd(std::string_view cwd, const fs::path& scratch) {
  std::string_view trimmed = cwd;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  if (trimmed.starts_with(kScratchPrefix)) {
    const std::string_view name = trimmed.substr(kScratchPrefix.size());
    if (!name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos) {
      const fs::path folder = scratch / std::string(name);
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) return std::unexpected("could not create the chat's folder " + folder.string() + ": " + ec.message());
      return folder.string();
    }
  }
  if (trimmed == "~" || trimmed.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return std::string(home) + std::string(trimmed.substr(1));
  }
  return std::string(cwd);
}


harnesses::PlatformAdapters default_adapters() {
  harnesses::PlatformAdapters adapters;
  adapters.mock = [](std::vector<proto::AgentEvent> script) -> harnesses::HarnessPtr {
    return std::make_shared<mock::MockHarness>(std::move(script));
  };
  adapters.rows[proto::HarnessId::Kind::ClaudeCode] = harnesses::AdapterRow{
      .installed = [] { return claude::ClaudeHarness().installed(); },
      .factory = []() -> std::expected<harnesses::HarnessPtr, harness::HarnessError> {
        return std::make_shared<claude::ClaudeHarness>();
      }};
  adapters.rows[proto::HarnessId::Kind::Codex] = harnesses::AdapterRow{
      .installed = [] { return codex::CodexHarness().installed(); },
      .factory = []() -> std::expected<harnesses::HarnessPtr, harness::HarnessError> {
        return std::make_shared<codex::CodexHarness>();
      }};
  return adapters;
}

std::expected<std::shared_ptr<EngineServices>, EngineError> open_services(ServicesConfig config) {
  const core::DataDir dir(config.data_dir);
  auto s = std::make_shared<EngineServices>();
  s->device_id = config.device_id;
  s->data_dir = dir.root();

  auto store = store::DocsStore::open(dir.docs_db());
  if (!store) return std::unexpected(EngineError::store(store.error().message()));
  s->store = std::move(*store);

  workspace_host::HostConfig host_config{.device_id = config.device_id,
                                         .device_name = config.device_name,
                                         .platform = "linux",
                                         .org_id = "",
                                         .user_id = "",
                                         .edge = std::nullopt,
                                         .local_only = true};
  auto workspace = workspace_host::WorkspaceHost::open(s->store, std::move(host_config));
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  s->workspace = std::make_shared<workspace_host::WorkspaceHost>(std::move(*workspace));

  s->harnesses = harnesses::registry_for_platform(
      "linux", config.adapters ? std::move(*config.adapters) : default_adapters());
  s->harnesses->load_prefs(dir.root());

  s->uploads = open_uploads(dir, config.clock);

  auto journal = sessions::RunJournal::open(dir.journals());
  if (!journal) return std::unexpected(EngineError(journal.error()));
  s->journal = std::move(*journal);

  s->docs = std::make_shared<dochost::DocHost>(dochost::DocHost::create(
      s->store, dochost::DocHostConfig{.default_harness = config.default_harness,
                                       .device_id = config.device_id,
                                       .edge = std::nullopt,
                                       .runtime = rt::Handle::current()}));
  s->sessions = std::make_shared<sessions::SessionsEngine>(sessions::SessionsEngine::create(
      config.device_id, s->journal, std::make_shared<SessionsHarnesses>(s->harnesses)));
  s->sessions->set_scratch_dir(dir.scratch());
  s->sessions->set_ipc_token_file(dir.ipc_token_agent());
  const std::optional<fs::path> generated = generated_images_folder(config.env);
  if (generated) s->sessions->set_generated_images(s->uploads->inner(), *generated);

  auto sessions_workspace = std::make_shared<SessionsWorkspace>(*s->workspace);
  dochost::DocHost docs = *s->docs;
  s->queue_registry = dochost::workspace_queue_registry(*s->workspace);
  s->sessions_docs = std::make_shared<SessionsDocHost>(docs, sessions_workspace, s->queue_registry, s->sends,
                                                       [docs] { docs.kick_drains(); });
  s->sessions->set_doc_host(s->sessions_docs);
  s->docs->set_workspace(std::make_shared<DocsWorkspace>(*s->workspace));
  s->docs->set_sessions(std::make_shared<DocsSessions>(*s->sessions));
  s->docs->drain_on_session_changes(s->sessions->watch_sessions());
  s->live_sessions = std::make_shared<rt::WatchSender<std::vector<proto::Session>>>(
      rt::watch(std::vector<proto::Session>{}).first);
  s->docs->spawn_task(forward_sessions(s->sessions->watch_sessions(), s->live_sessions));

  s->env = config.env;
  auto images = std::make_shared<UploadsImageStore>(*s->uploads, generated);
  s->runs = std::make_shared<run::RunDriver>(
      *s->sessions, run_neighbours(s->harnesses, std::move(config.env), *s->docs, std::move(images)),
      rt::Handle::current());
  s->recovery_driver = std::make_shared<SessionsRunDriver>(s->runs, config.default_harness);
  s->sessions->set_titles(std::make_shared<sessions::TitleGenerator>(std::make_shared<TitlesWorkspace>(*s->workspace),
                                                                     s->harnesses,
                                                                     std::make_shared<sessions::GitRepos>(),
                                                                     rt::Handle::current()));
  // A chat deleted elsewhere has its run here ended.
  rt::WatchReceiver<std::vector<proto::Chat>> chats = s->workspace->chats_watch();
  auto [chat_list_tx, chat_list_rx] =
      rt::watch<sessions::ChatList>(std::make_shared<const std::vector<proto::Chat>>(chats.get_and_update()));
  s->docs->spawn_task(forward_chats(std::move(chats), std::move(chat_list_tx)));
  sessions::follow_chat_deletions(*s->sessions, std::move(chat_list_rx), s->recovery_driver, rt::Handle::current());
  s->commands = std::make_shared<commands::Commands>(rt::Handle::current());
  s->commands->follow_chats(s->workspace->chats_watch());
  wire_queue(*s);
  return s;
}

boost::asio::awaitable<std::expected<std::uint64_t, std::string>> recover_interrupted_turns(
    std::shared_ptr<EngineServices> services) {
  sessions::RecoveryWiring wiring{.docs = services->sessions_docs,
                                  .driver = services->recovery_driver,
                                  .runtime = rt::Handle::current()};
  auto job = recovery_job(services, std::move(wiring));
  const rt::Handle runtime = rt::Handle::current();  // the job's runtime outlives the await
  auto recovering = rt::spawn_blocking(runtime, std::move(job));
  auto recovered = co_await std::move(recovering);
  co_return recovered;
}

namespace {

// Cuts every run: the turn ends with the shutdown's note, and the next start
// resumes it (the run's `resume_allowed` is set unless a Stop is under way).
boost::asio::awaitable<void> cut_runs(std::shared_ptr<EngineServices> s) {
  sessions::Inner& inner = s->sessions->inner();
  inner.shutting_down.store(true, std::memory_order_seq_cst);
  std::vector<std::string> chats;
  inner.runs.with([&](sessions::ChatMap<sessions::RunHandle>& runs) {
    for (auto& [chat, handle] : runs) {
      if (!handle.stopping->load(std::memory_order_acquire)) {
        handle.resume_allowed->store(true, std::memory_order_seq_cst);
      }
      chats.push_back(chat);
    }
  });
  std::vector<rt::JoinHandle<std::expected<bool, EngineError>>> ending;
  ending.reserve(chats.size());
  for (const std::string& chat : chats) ending.push_back(rt::spawn(rt::Handle::current(), s->runs->end_run(chat)));
  for (auto& task : ending) {
    auto joined = task.join();
    auto ended = co_await std::move(joined);
    if (ended && !*ended) {
      services_log()->warn(log::event("a run outlived the shutdown's stop", {{"error", ended->error().message()}}));
    }
  }
}

}  // namespace

boost::asio::awaitable<void> close_services(std::shared_ptr<EngineServices> s) {
  co_await cut_runs(s);
  auto unwarming = s->runs->end_all_warm();
  co_await std::move(unwarming);
  co_await s->commands->stop_all();
  s->journal->flush_all();
  co_await s->docs->shutdown_workers();
  s->sessions->clear_doc_host();
  s->workspace->shutdown();
}

}  // namespace quarn::engine::assembly
