// Opening the host, its lifecycle, its plain reads and the room client slot.
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "base/text.h"
#include "crdt/document.h"
#include "doc/workspace/workspace_doc.h"
#include "engine/workspace_host/internal/inner.h"
#include "proto/capabilities.h"
#include "rt/task.h"
#include "store/docs_store.h"

namespace quarn::engine::workspace_host {

namespace {

namespace registry = doc::registry;
using core::EngineError;

const auto& host_log() {
  static const auto logger = log::logger(kLogTarget);
  return logger;
}

constexpr std::string_view kRegistryKey = "registry1";
constexpr std::string_view kLegacyKey = "workspace2";
constexpr std::string_view kOldKey = "workspace";

std::string text_of(const store::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::optional<std::string> env_of(const HostDeps& deps, const char* name) {
  if (deps.env) return deps.env(name);
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The relay layer switch: exactly "1" turns it on. The process environment
// is read once per process.
bool relay_layer(const HostDeps& deps) {
  if (deps.env) return deps.env("MIRRAVEL_LIGHT_RELAY_LAYER") == "1";
  static const bool on = [] {
    const char* v = std::getenv("MIRRAVEL_LIGHT_RELAY_LAYER");
    return v && std::string_view(v) == "1";
  }();
  return on;
}

base::UtcTime millis_now(const base::Clock& wall) {
  return *base::UtcTime::from_unix_millis(wall.now_ms());
}

// Seeds a fresh replica from the older workspace document, once.
void migrate_legacy(store::DocsStore& store, registry::RegistryDoc& doc) {
  auto stored = store.load_snapshot(kLegacyKey);
  if (!stored) {
    host_log()->warn(log::event("legacy workspace snapshot load failed; starting empty", {{"error", stored.error().message()}}));
    return;
  }
  if (!*stored) return;
  auto legacy = crdt::Document::create();
  if (auto imported = legacy->import(**stored); !imported) {
    host_log()->warn(log::event("legacy workspace import failed; starting empty", {{"error", imported.error().message()}}));
    return;
  }
  auto contents = doc::workspace::WorkspaceDoc(legacy).read_all();
  if (!contents) {
    host_log()->warn(log::event("legacy workspace read failed; starting empty", {{"error", contents.error().message()}}));
    return;
  }
  auto rows = doc.seed_from_workspace(*contents);
  if (!rows) {
    host_log()->warn(log::event("workspace migration seed failed", {{"error", rows.error().message()}}));
    return;
  }
  host_log()->info(log::event("migrated legacy workspace doc into the registry", {{"rows", *rows}}));
}

proto::Device own_device(const HostConfig& config, const HostDeps& deps, const std::vector<proto::Device>& devices,
                         base::UtcTime now) {
  const proto::Device* found = nullptr;
  for (const auto& d : devices)
    if (d.id == config.device_id) found = &d;
  proto::Device out;
  out.id = config.device_id;
  out.name = config.device_name;
  if (found) {
    const std::string_view trimmed = base::trim(found->name);
    if (!trimmed.empty() && trimmed != "unknown-device") out.name = found->name;
  }
  out.platform = config.platform;
  out.last_seen_at = now;
  out.created_at = found && found->created_at ? found->created_at : std::optional<base::UtcTime>(now);
  out.version = std::string(kEngineVersion);
  out.cursor_sdk_version =
      std::string(env_of(deps, "CURSOR_SDK_SHIM_EXECUTABLE") ? kCursorSdkOverride : kCursorSdkVersion);
  out.capabilities = proto::capabilities();
  if (deps.cloud_session && deps.cloud_session()) out.capabilities.emplace_back("cloud-session");
  if (relay_layer(deps)) out.capabilities.emplace_back("chat-relay-v1");
  return out;
}

proto::SidebarPreferencesState initial_sidebar(const registry::RegistryDoc& doc) {
  proto::SidebarPreferencesState state;
  if (auto prefs = doc.sidebar_preferences()) {
    state.pinned_session_ids = std::move(prefs->pinned);
    state.sections = std::move(prefs->sections);
    state.initialized = true;
  }
  return state;
}

void start_registry_room(const std::shared_ptr<WorkspaceHostInner>& inner) {
  {
    std::lock_guard lock(inner->replica->mu);
    inner->replica->doc.set_local_only(false);
  }
  inner->mark_changed();
  const EdgeConfig& edge = *inner->config.edge;
  RegistryRoomStart start;
  start.replica = inner->replica;
  start.device_id = inner->config.device_id;
  start.org_id = inner->config.org_id;
  start.host = WeakWorkspaceHost(inner);
  start.connector =
      room_connector(edge.base_url, edge.connection, edge.tokens, "/registry/" + inner->config.org_id + "/ws");
  if (edge.tokens) start.credential_changes = edge.tokens->subscribe();
  start.tokens = edge.tokens;
  if (!inner->deps.registry_room) {
    host_log()->warn(log::event("registry room not available; the host stays local", {}));
    return;
  }
  inner->deps.registry_room(std::move(start));
}

boost::asio::awaitable<void> reclaim(rt::Handle runtime, std::shared_ptr<store::DocsStore> store) {
  // Built before the co_await: g++ 12 may destroy temporaries of that
  // expression twice.
  auto pending = rt::spawn_blocking(runtime, [store] { store->reclaim_free_space(); });
  co_await std::move(pending);
}

}  // namespace

RoomConnector room_connector(std::string_view base_url, std::string connection, std::shared_ptr<TokenSource> tokens,
                             std::string_view path, std::optional<std::string_view> query) {
  std::string url(base_url);
  if (auto at = url.find("http"); at != std::string::npos) url.replace(at, 4, "ws");
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += path;
  if (query) {
    url += '?';
    url += *query;
  }
  return RoomConnector{std::move(url), std::move(connection), std::move(tokens)};
}

std::optional<WorkspaceHost> WeakWorkspaceHost::upgrade() const {
  if (auto inner = inner_.lock()) return WorkspaceHost(std::move(inner));
  return std::nullopt;
}

std::expected<WorkspaceHost, EngineError> WorkspaceHost::open(std::shared_ptr<store::DocsStore> store,
                                                              HostConfig config, HostDeps deps) {
  rt::Handle runtime = deps.runtime;
  if (!runtime) {
    auto current = rt::Handle::try_current();
    if (!current) return std::unexpected(EngineError::other("the workspace host opens inside the runtime"));
    runtime = *current;
  }
  const base::Clock& wall = *deps.wall;

  // The saved replica, or a fresh one seeded once from the older document.
  auto saved = store->load_row_deltas(kRegistryKey);
  if (!saved) return std::unexpected(EngineError::store(saved.error().message()));
  std::optional<registry::RegistryDoc> built;
  if (*saved) {
    std::vector<std::string> clean, stray;
    for (const auto& d : (*saved)->clean) clean.push_back(text_of(d));
    for (const auto& d : (*saved)->stray) stray.push_back(text_of(d));
    auto loaded = registry::RegistryDoc::from_saved(text_of((*saved)->snapshot), clean, stray, config.device_id, wall);
    if (!loaded) return std::unexpected(EngineError::other("registry snapshot load failed: " + loaded.error().message()));
    if (!loaded->complete) host_log()->warn(log::event("registry deltas stop early; the next save is whole", {}));
    built.emplace(std::move(loaded->doc));
  } else {
    built.emplace(config.device_id, wall);
    migrate_legacy(*store, *built);
  }
  registry::RegistryDoc& doc = *built;
  doc.set_local_only(config.local_only);
  (void)store->delete_snapshot(kOldKey);

  const base::UtcTime now = millis_now(wall);
  auto devices = doc.read_devices();
  if (!devices) return std::unexpected(EngineError(devices.error()));
  doc.upsert_device(own_device(config, deps, *devices, now));

  auto all = doc.read_all();
  if (!all) return std::unexpected(EngineError(all.error()));

  auto inner = std::make_shared<WorkspaceHostInner>();
  inner->chats = rt::watch(std::move(all->chats)).first;
  inner->spaces = rt::watch(std::move(all->spaces)).first;
  inner->devices = rt::watch(std::move(all->devices)).first;
  inner->sessions = rt::watch(std::move(all->sessions)).first;
  inner->sidebar = rt::watch(initial_sidebar(doc)).first;
  inner->changes = rt::watch(std::uint64_t{0}).first;
  inner->synced = rt::watch(!config.edge.has_value()).first;
  inner->replica = std::make_shared<Replica>(std::move(doc));
  built.reset();
  inner->store = std::move(store);
  inner->runtime = runtime;
  inner->config = std::move(config);
  inner->deps = std::move(deps);

  if (auto written = inner->save_registry(true); !written)
    host_log()->warn(log::event("registry snapshot save failed", {{"error", written.error().message()}}));
  rt::spawn(runtime, reclaim(runtime, inner->store));
  if (inner->config.edge) start_registry_room(inner);
  rt::spawn(runtime, workspace_task(inner, inner->changes.subscribe()));
  return WorkspaceHost(std::move(inner));
}

void WorkspaceHost::shutdown() const {
  const base::UtcTime now = millis_now(*inner_->deps.wall);
  bool stamped;
  {
    std::lock_guard lock(inner_->replica->mu);
    stamped = inner_->replica->doc.set_device_last_seen(inner_->config.device_id, now);
  }
  inner_->mark_changed();
  if (!stamped)
    host_log()->warn(log::event("device lastSeenAt stamp failed", {{"error", "no row for device " + inner_->config.device_id}}));
  inner_->save_compacted();
}

void WorkspaceHost::disconnect_edge() const {
  std::shared_ptr<RegistryClient> gone;
  {
    std::lock_guard lock(inner_->client_mu);
    gone = std::move(inner_->client);
  }
}

std::optional<ReconnectState> WorkspaceHost::reconnect_state() const {
  std::lock_guard lock(inner_->client_mu);
  if (!inner_->client) return std::nullopt;
  return inner_->client->reconnect_state();
}

std::optional<RegistryStatus> WorkspaceHost::sync_status() const {
  std::lock_guard lock(inner_->client_mu);
  if (!inner_->client) return std::nullopt;
  return inner_->client->status();
}

bool WorkspaceHostInner::client_synced() {
  std::lock_guard lock(client_mu);
  return client && client->status().synced;
}

bool WorkspaceHost::registry_synced() const {
  if (!inner_->config.edge) return true;
  return inner_->client_synced();
}

bool WorkspaceHost::is_host(std::string_view chat_id) const {
  auto chat = read([&](const registry::RegistryDoc& doc) -> std::expected<std::optional<proto::Chat>, doc::DocError> {
    auto row = doc.chat(chat_id);
    // The reader leaves out a row that does not decode: the chat is there,
    // its host unknown, so the read failed.
    if (row && !*row && doc.effective_row("chats", chat_id)) {
      return std::unexpected(doc::DocError::schema("the chat's registry row does not decode"));
    }
    return row;
  });
  if (!chat) {
    // Answering yes here would let this device drain another device's commands.
    host_log()->warn(log::event("registry chat read failed", {{"chat", chat_id}, {"error", chat.error().message()}}));
    return false;
  }
  return !*chat || (*chat)->device_id == inner_->config.device_id;
}

std::expected<std::optional<proto::Chat>, EngineError> WorkspaceHost::chat(std::string_view id) const {
  auto r = read([&](const registry::RegistryDoc& doc) { return doc.chat(id); });
  if (!r) return std::unexpected(EngineError(r.error()));
  return std::move(*r);
}

std::expected<std::optional<proto::Space>, EngineError> WorkspaceHost::space(std::string_view id) const {
  auto r = read([&](const registry::RegistryDoc& doc) { return doc.space(id); });
  if (!r) return std::unexpected(EngineError(r.error()));
  return std::move(*r);
}

std::expected<std::vector<proto::Chat>, EngineError> WorkspaceHost::read_chats() const {
  auto r = read([](const registry::RegistryDoc& doc) { return doc.read_chats(); });
  if (!r) return std::unexpected(EngineError(r.error()));
  return std::move(*r);
}

std::expected<std::vector<proto::Device>, EngineError> WorkspaceHost::read_devices() const {
  auto r = read([](const registry::RegistryDoc& doc) { return doc.read_devices(); });
  if (!r) return std::unexpected(EngineError(r.error()));
  return std::move(*r);
}

std::expected<std::vector<proto::Session>, EngineError> WorkspaceHost::read_sessions() const {
  auto r = read([](const registry::RegistryDoc& doc) { return doc.read_sessions(); });
  if (!r) return std::unexpected(EngineError(r.error()));
  return std::move(*r);
}

std::vector<proto::Space> WorkspaceHost::read_spaces() const {
  return read([](const registry::RegistryDoc& doc) { return doc.read_spaces(); });
}

rt::WatchReceiver<std::vector<proto::Chat>> WorkspaceHost::chats_watch() const { return inner_->chats.subscribe(); }
rt::WatchReceiver<std::vector<proto::Space>> WorkspaceHost::spaces_watch() const { return inner_->spaces.subscribe(); }
rt::WatchReceiver<std::vector<proto::Device>> WorkspaceHost::devices_watch() const {
  return inner_->devices.subscribe();
}
rt::WatchReceiver<std::vector<proto::Session>> WorkspaceHost::sessions_watch() const {
  return inner_->sessions.subscribe();
}
rt::WatchReceiver<proto::SidebarPreferencesState> WorkspaceHost::sidebar_watch() const {
  return inner_->sidebar.subscribe();
}
rt::WatchReceiver<bool> WorkspaceHost::synced_watch() const { return inner_->synced.subscribe(); }
rt::WatchReceiver<std::uint64_t> WorkspaceHost::changes_watch() const { return inner_->changes.subscribe(); }

void WorkspaceHostInner::mark_changed() {
  save_soon.store(true, std::memory_order_release);
  changes.send_modify([](std::uint64_t& n) { ++n; });
  std::lock_guard lock(client_mu);
  if (client) client->request_push();
}

void WorkspaceHost::mark_changed() const { inner_->mark_changed(); }

bool WorkspaceHost::chat_deleted(std::string_view chat_id) const {
  return read([&](const registry::RegistryDoc& doc) {
    auto row = doc.effective_row_with_tombstone("chats", chat_id);
    return row && row->deleted;
  });
}

void WorkspaceHost::record_session(const proto::Session& session) const {
  std::expected<void, doc::DocError> written;
  {
    std::lock_guard lock(inner_->replica->mu);
    auto row = inner_->replica->doc.effective_row_with_tombstone("chats", session.chat_id);
    if (row && row->deleted) return;
    written = inner_->replica->doc.upsert_session(session);
  }
  if (!written) {
    host_log()->warn(log::event("registry session write failed",
                          {{"chat", session.chat_id}, {"error", written.error().message()}}));
    return;
  }
  inner_->mark_changed();
}

std::expected<bool, EngineError> WorkspaceHost::set_chat_source_context(
    std::string_view chat_id, const proto::ConversationSourceContext& context) const {
  std::expected<bool, doc::DocError> r;
  {
    std::lock_guard lock(inner_->replica->mu);
    r = inner_->replica->doc.set_chat_source_context(chat_id, context);
  }
  if (!r) return std::unexpected(EngineError(r.error()));
  if (*r) inner_->mark_changed();
  return *r;
}

void WorkspaceHost::set_registry_client(std::shared_ptr<RegistryClient> client) const {
  std::lock_guard lock(inner_->client_mu);
  inner_->client = std::move(client);
}

void WorkspaceHost::clear_registry_client(const RegistryClient* client) const {
  std::shared_ptr<RegistryClient> gone;
  std::lock_guard lock(inner_->client_mu);
  if (inner_->client.get() == client) gone = std::move(inner_->client);
}

boost::asio::awaitable<bool> WorkspaceHost::credentials_gone() const {
  std::shared_ptr<TokenSource> tokens = inner_->config.edge ? inner_->config.edge->tokens : nullptr;
  if (!tokens) co_return false;
  auto token = co_await tokens->token();
  co_return !token && token.error().kind == core::TokenError::Kind::kSignedOut;
}

const HostConfig& WorkspaceHost::config() const { return inner_->config; }
const std::shared_ptr<Replica>& WorkspaceHost::replica() const { return inner_->replica; }

}  // namespace quarn::engine::workspace_host
