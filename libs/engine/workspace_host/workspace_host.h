// The workspace host: this device's replica of the account's registry
// document (chats, spaces, devices, sessions, sidebar preferences), kept
// saved in the documents database and published to the rest of the engine.
//
//   auto host = WorkspaceHost::open(store, config);    // inside the runtime
//   if (!host->is_host(chat_id)) return;               // another device runs it
//   auto chats = host->chats_watch();                  // woken when the list changes
//   host->change([&](RegistryDoc& doc) { return doc.rename_chat(id, title); });
//   host->shutdown();                                  // stamps lastSeenAt, saves whole
//
// Every local change goes through `change` (or ends with `mark_changed`): it
// flags a save, wakes the snapshot worker (which saves deltas, compacts and
// republishes the lists) and asks the room client to push.
//
// A WorkspaceHost is a cheap handle on one shared state: copy it freely and
// use it from any thread. Its operations are synchronous, take their locks
// briefly and never wait while holding one; the ones that save block on the
// documents database (call them from a blocking thread, not a runtime worker,
// when that matters). Lock order: publish state, then the replica, then the
// save state; the client slot is taken alone.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/time.h"
#include "base/version.h"
#include "engine/core/engine_error.h"
#include "engine/workspace_host/registry_room.h"
#include "proto/entities.h"
#include "proto/workspace_records.h"
#include "rt/runtime.h"
#include "rt/watch.h"

namespace quarn::store {
class DocsStore;
}

namespace quarn::engine::workspace_host {

class WorkspaceHost;
struct WorkspaceHostInner;

// How to reach the edge service.
struct EdgeConfig {
  std::string base_url;
  // Carried unchanged to the room connector.
  std::string connection;
  std::shared_ptr<TokenSource> tokens;
};

// What `open` is given; kept unchanged for the host's life.
struct HostConfig {
  std::string device_id;
  // The name this device's row gets when it has none (or "unknown-device").
  std::string device_name;
  // Written to this device's row; "cloud" marks a Cloud machine.
  std::string platform;
  std::string org_id;
  std::string user_id;
  // Absent on a host that never syncs.
  std::optional<EdgeConfig> edge;
  bool local_only = false;
};

// A weak reference to a host, for tasks that must not keep it alive.
class WeakWorkspaceHost {
 public:
  WeakWorkspaceHost() = default;
  explicit WeakWorkspaceHost(std::weak_ptr<WorkspaceHostInner> inner) : inner_(std::move(inner)) {}
  // The host while any handle on it lives.
  [[nodiscard]] std::optional<WorkspaceHost> upgrade() const;

 private:
  std::weak_ptr<WorkspaceHostInner> inner_;
};

// What the registry room task is started with.
struct RegistryRoomStart {
  std::shared_ptr<Replica> replica;
  std::string device_id;
  std::string org_id;
  // The task stores its client with `set_registry_client`, clears it with
  // `clear_registry_client` when it leaves, asks `credentials_gone` on its
  // retry path and ends once the host is gone.
  WeakWorkspaceHost host;
  RoomConnector connector;
  rt::WatchReceiver<std::uint64_t> credential_changes;
  std::shared_ptr<TokenSource> tokens;
};

// Spawns the registry room task; must not wait.
using RegistryRoomTask = std::function<void(RegistryRoomStart)>;

// The outside world the host reads; tests replace each part.
struct HostDeps {
  // The runtime its tasks run on; empty: the runtime `open` is called on.
  rt::Handle runtime;
  // Wall-clock time for rows and the beat; must outlive the host.
  const base::Clock* wall = &base::system_clock();
  // Environment lookup; empty: the process environment (the relay layer
  // switch is then read once per process).
  std::function<std::optional<std::string>(const char* name)> env;
  // Whether this engine serves a Cloud session; empty: it does not.
  std::function<bool()> cloud_session;
  // Starts the registry room when the config has an edge; empty: no room.
  RegistryRoomTask registry_room;
};

// Which lists one publish read (for tests and measurements).
struct PublishReport {
  bool chats = false;
  bool sessions = false;
  bool devices = false;
  bool spaces = false;
  friend bool operator==(const PublishReport&, const PublishReport&) = default;
};

// What `create_chat_hosted` is given.
struct NewChat {
  std::string chat_id;
  std::optional<std::string> space_id;
  std::optional<std::string> device_id;
  // The device the chat was placed on, when a placement step chose one.
  std::optional<std::string> placement_device_id;
  proto::ChatConfig config;
  std::optional<std::string> cwd;
  std::optional<std::string> parent_chat_id;
  std::optional<proto::ChildKind> child_kind;
};

// A chat's agent session as its row records it.
struct ChatHarnessSession {
  std::optional<proto::HarnessId> harness;
  std::string session_id;
  std::optional<std::string> cwd;
};

class WorkspaceHost {
 public:
  // Opens the replica saved under "registry1" (or seeds a new one once from
  // "workspace2"), writes this device's row, saves it whole, publishes the
  // lists and starts the snapshot worker (and the registry room when the
  // config has an edge). Run it inside the runtime or give `deps.runtime`.
  [[nodiscard]] static std::expected<WorkspaceHost, core::EngineError> open(std::shared_ptr<store::DocsStore> store,
                                                                          HostConfig config, HostDeps deps = {});

  explicit WorkspaceHost(std::shared_ptr<WorkspaceHostInner> inner) : inner_(std::move(inner)) {}

  // Stamps this device's "lastSeenAt" and saves the replica whole. Tasks and
  // the room keep running.
  void shutdown() const;
  // Lets the room client go; the host goes on locally.
  void disconnect_edge() const;

  [[nodiscard]] std::optional<ReconnectState> reconnect_state() const;
  [[nodiscard]] std::optional<RegistryStatus> sync_status() const;
  // True without an edge; else whether the running client reports synced.
  [[nodiscard]] bool registry_synced() const;

  // Whether this device runs the chat: its row names this device, or the
  // registry holds no row for it. A failed read answers false (and logs), so
  // such a device never drains commands meant for another.
  [[nodiscard]] bool is_host(std::string_view chat_id) const;

  [[nodiscard]] std::expected<std::optional<proto::Chat>, core::EngineError> chat(std::string_view id) const;
  [[nodiscard]] std::expected<std::optional<proto::Space>, core::EngineError> space(std::string_view id) const;
  [[nodiscard]] std::expected<std::vector<proto::Chat>, core::EngineError> read_chats() const;
  [[nodiscard]] std::expected<std::vector<proto::Device>, core::EngineError> read_devices() const;
  [[nodiscard]] std::expected<std::vector<proto::Session>, core::EngineError> read_sessions() const;
  [[nodiscard]] std::vector<proto::Space> read_spaces() const;

  // ----- published lists ---------------------------------------------------
  // Receivers of the lists; each has seen the current value.
  [[nodiscard]] rt::WatchReceiver<std::vector<proto::Chat>> chats_watch() const;
  [[nodiscard]] rt::WatchReceiver<std::vector<proto::Space>> spaces_watch() const;
  [[nodiscard]] rt::WatchReceiver<std::vector<proto::Device>> devices_watch() const;
  [[nodiscard]] rt::WatchReceiver<std::vector<proto::Session>> sessions_watch() const;
  [[nodiscard]] rt::WatchReceiver<proto::SidebarPreferencesState> sidebar_watch() const;
  // Turns true once the registry room reports the replica in sync.
  [[nodiscard]] rt::WatchReceiver<bool> synced_watch() const;
  // The local change counter (moves on every `mark_changed`).
  [[nodiscard]] rt::WatchReceiver<std::uint64_t> changes_watch() const;

  // Re-reads the lists whose kind changed and sends those that differ;
  // `force` re-sends the devices. Runs on the snapshot worker; public for the
  // engine's tests and measurements.
  PublishReport publish_lists(bool force) const;
  // The sidebar state, republished first with the current synced flag.
  [[nodiscard]] proto::SidebarPreferencesState sidebar_preferences_snapshot() const;
  // This device's live sessions (`local`) merged with the registry's: a
  // receiver kept current by a task that ends when either source closes or
  // nobody holds the merged receiver at its next send.
  [[nodiscard]] rt::WatchReceiver<std::vector<proto::Session>> merged_sessions_watch(
      rt::WatchReceiver<std::vector<proto::Session>> local) const;

  // ----- changes -----------------------------------------------------------
  // Runs `f(doc)` under the replica's lock, then `mark_changed`; returns f's
  // answer. `f` must not wait or call back into the host.
  template <typename F>
  auto change(F&& f) const -> std::invoke_result_t<F&, doc::registry::RegistryDoc&> {
    using R = std::invoke_result_t<F&, doc::registry::RegistryDoc&>;
    const auto& rep = replica();
    if constexpr (std::is_void_v<R>) {
      {
        std::lock_guard lock(rep->mu);
        f(rep->doc);
      }
      mark_changed();
    } else {
      std::optional<R> out;
      {
        std::lock_guard lock(rep->mu);
        out.emplace(f(rep->doc));
      }
      mark_changed();
      return std::move(*out);
    }
  }
  // Runs `f(const doc)` under the replica's lock and returns its answer.
  template <typename F>
  auto read(F&& f) const -> std::invoke_result_t<F&, const doc::registry::RegistryDoc&> {
    const auto& rep = replica();
    std::lock_guard lock(rep->mu);
    return f(std::as_const(rep->doc));
  }
  // The step every local change ends with, after the replica's lock is
  // released: flags a save, moves the change counter, asks for a push.
  void mark_changed() const;

  // Writes a chat's live session, unless the chat was deleted; a failure is
  // logged. Then `mark_changed`.
  void record_session(const proto::Session& session) const;
  // Updates the chat's source context (and the branch and checkout it names)
  // where they differ; false when the registry holds no such chat.
  [[nodiscard]] std::expected<bool, core::EngineError> set_chat_source_context(
      std::string_view chat_id, const proto::ConversationSourceContext& context) const;
  // True only when the registry holds a deletion marker for the chat.
  [[nodiscard]] bool chat_deleted(std::string_view chat_id) const;

  // ----- chat rows ---------------------------------------------------------
  // Creates a chat row hosted on the placement device, else the space's
  // device, else `device_id`; an existing live row is left alone. Errors:
  // "createChat needs a spaceId or a deviceId", "no such space: <id>", a
  // registry error.
  [[nodiscard]] std::expected<void, core::EngineError> create_chat_hosted(const NewChat& chat) const;
  // Makes this device the host of a chat the registry does not know; never
  // brings a deleted chat back and never moves an existing one.
  [[nodiscard]] std::expected<void, core::EngineError> claim_chat(std::string_view chat_id,
                                                                  std::optional<std::string> cwd) const;
  // Claims the chat when unknown, then records its last message (a preview
  // of 120 characters); failures are logged.
  void note_message(std::string_view chat_id, std::string_view text) const;
  // Records the agent's session of a chat; failures are logged.
  void set_chat_harness_session(std::string_view chat_id, std::string_view session_id, std::string_view cwd,
                                const std::optional<proto::HarnessId>& harness) const;
  // The chat's configuration; none when the chat is unknown or unreadable.
  [[nodiscard]] std::optional<proto::ChatConfig> chat_config(std::string_view chat_id) const;
  // The chat's agent session; none without a "harnessSessionId".
  [[nodiscard]] std::optional<ChatHarnessSession> chat_harness_session(std::string_view chat_id) const;
  // True only for a chat this host claimed whose row records no parent.
  [[nodiscard]] bool parent_unknown(std::string_view chat_id) const;

  // ----- saving ------------------------------------------------------------
  // Saves under "registry1": a delta of the changed rows, or a whole base when
  // `compact`, when no base is known or the deltas reached their limits.
  // Returns the bytes written. Blocks on the documents database.
  [[nodiscard]] std::expected<std::uint64_t, core::EngineError> save_registry(bool compact) const;
  // `save_registry(false)`, a failure logged.
  void save_snapshot() const;
  // `save_registry(true)`, a failure logged; the engine's sleep hook calls it.
  void save_compacted() const;
  // Deltas are stored after this host's base.
  [[nodiscard]] bool row_deltas_outstanding() const;

  // ----- registry room side ------------------------------------------------
  void set_registry_client(std::shared_ptr<RegistryClient> client) const;
  // Empties the client slot when it still holds `client`.
  void clear_registry_client(const RegistryClient* client) const;
  // True only when the token source answers "signed out".
  [[nodiscard]] boost::asio::awaitable<bool> credentials_gone() const;

  [[nodiscard]] const HostConfig& config() const;
  [[nodiscard]] const std::shared_ptr<Replica>& replica() const;
  [[nodiscard]] WeakWorkspaceHost downgrade() const { return WeakWorkspaceHost(inner_); }
  // The shared state, for the host's own tasks and its tests.
  [[nodiscard]] const std::shared_ptr<WorkspaceHostInner>& inner() const { return inner_; }

 private:
  std::shared_ptr<WorkspaceHostInner> inner_;
};

// Registry sessions of other devices, replaced by this device's live ones of
// the same chat, sorted by chat id (byte order).
[[nodiscard]] std::vector<proto::Session> merge_sessions(std::string_view device_id,
                                                         const std::vector<proto::Session>& registry,
                                                         const std::vector<proto::Session>& local);

// This device's folders: the working folders of its chats and the paths of
// its spaces, sorted (byte order) without repeats.
[[nodiscard]] std::vector<std::string> local_folders(const WorkspaceHost& host, std::string_view device_id);

// The main checkout of the linked git worktree at `folder` (its ".git" file
// reads "gitdir: <main>/.git/worktrees/<name>"); none for any other folder.
[[nodiscard]] std::optional<std::string> linked_worktree_root(const std::string& folder);

// The device's version written to its row.
inline constexpr std::string_view kEngineVersion = base::kProgramVersion;
// The agent SDK version written to this device's row.
inline constexpr std::string_view kCursorSdkVersion = "1.0.32";
inline constexpr std::string_view kCursorSdkOverride = "custom override (unverified)";

}  // namespace quarn::engine::workspace_host
