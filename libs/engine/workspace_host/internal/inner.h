// The shared state behind every WorkspaceHost handle, and the host's tasks.
// Private to the workspace host.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/workspace_host/workspace_host.h"
#include "rt/watch.h"

namespace quarn::engine::workspace_host {

// What this host stored under "registry1".
struct SaveState {
  bool has_base = false;
  std::uint64_t base_id = 0;
  std::uint64_t base_size = 0;
  std::uint64_t delta_bytes = 0;
  std::uint64_t delta_count = 0;
};

// The kind versions of the last publish.
struct PublishState {
  bool published = false;
  std::uint64_t chats = 0;
  std::uint64_t sessions = 0;
  std::uint64_t devices = 0;
  std::uint64_t spaces = 0;  // "spaces" plus "repositoryLooks"
};

struct WorkspaceHostInner {
  HostConfig config;
  HostDeps deps;
  rt::Handle runtime;
  std::shared_ptr<store::DocsStore> store;
  std::shared_ptr<Replica> replica;

  rt::WatchSender<std::vector<proto::Chat>> chats;
  rt::WatchSender<std::vector<proto::Space>> spaces;
  rt::WatchSender<std::vector<proto::Device>> devices;
  rt::WatchSender<std::vector<proto::Session>> sessions;
  rt::WatchSender<proto::SidebarPreferencesState> sidebar;
  rt::WatchSender<bool> synced;
  rt::WatchSender<std::uint64_t> changes;

  std::mutex client_mu;
  std::shared_ptr<RegistryClient> client;

  std::atomic<bool> save_soon{false};
  std::mutex save_mu;
  SaveState save_state;
  std::mutex publish_mu;
  PublishState publish_state;
  // Chats this host claimed since it opened (never saved, never shrunk);
  // never held together with the replica's lock.
  std::mutex claimed_mu;
  std::set<std::string, std::less<>> claimed_chats;

  void mark_changed();
  bool client_synced();
  std::expected<std::uint64_t, core::EngineError> save_registry(bool compact);
  void save_snapshot();
  void save_compacted();
  bool row_deltas_outstanding();
  PublishReport publish_lists(bool force);
  // With the replica locked.
  void publish_sidebar(const doc::registry::RegistryDoc& doc, bool synced_now);
};

// The snapshot worker: saves, compacts and beats until the inner is gone.
boost::asio::awaitable<void> workspace_task(std::weak_ptr<WorkspaceHostInner> weak,
                                            rt::WatchReceiver<std::uint64_t> changes);

// The log target of the workspace host.
inline constexpr std::string_view kLogTarget = "quarn_engine::workspace_host";

}  // namespace quarn::engine::workspace_host
