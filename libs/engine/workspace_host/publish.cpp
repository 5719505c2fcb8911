// The published lists, the sidebar state and the merged sessions.
#include <algorithm>
#include <map>
#include <set>

#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "engine/workspace_host/internal/inner.h"
#include "proto/sidebar_pins.h"
#include "rt/select.h"
#include "rt/task.h"

namespace quarn::engine::workspace_host {

namespace {

namespace registry = doc::registry;

const auto& publish_log() {
  static const auto logger = log::logger(kLogTarget);
  return logger;
}

constexpr std::string_view kPreferences = "preferences";
constexpr std::string_view kSidebarPins = "sidebarPins";

// Removes pins of chats that are gone; creates the preference row first when
// it is missing. Whether anything changed.
std::expected<bool, doc::DocError> clean_sidebar_pins(registry::RegistryDoc& doc, bool enabled,
                                                      const std::vector<proto::Chat>& chats) {
  if (!enabled) return false;
  bool changed = false;
  if (!doc.effective_row(kPreferences, kSidebarPins)) {
    doc.local_op(std::string(kPreferences), std::string(kSidebarPins), registry::OpKind::kUpsert,
                 {{"initialized", json::Value(true)}});
    changed = true;
  }
  std::set<std::string_view> ids;
  for (const auto& c : chats) ids.insert(c.id);
  for (const auto& pin : doc.ordered_sidebar_pins()) {
    if (ids.contains(pin.id)) continue;
    changed = true;
    proto::SidebarPinChange unpin;
    unpin.action = proto::SidebarPinChange::Action::kUnpin;
    unpin.session_id = pin.id;
    if (auto r = doc.change_sidebar_pin(unpin); !r) return std::unexpected(r.error());
  }
  return changed;
}

// Replaces the channel's value when it differs; whether it did.
template <typename T>
bool send_if_different(rt::WatchSender<T>& tx, T value) {
  T old;  // freed after the channel's lock is released
  return tx.send_if_modified([&](T& current) {
    if (current == value) return false;
    old = std::exchange(current, std::move(value));
    return true;
  });
}

template <typename T>
void warn_read(const std::expected<T, doc::DocError>& r) {
  publish_log()->warn(log::event("registry read failed", {{"error", r.error().message()}}));
}

}  // namespace

void WorkspaceHostInner::publish_sidebar(const registry::RegistryDoc& doc, bool synced_now) {
  proto::SidebarPreferencesState candidate;
  if (auto prefs = doc.sidebar_preferences()) {
    candidate.pinned_session_ids = std::move(prefs->pinned);
    candidate.sections = std::move(prefs->sections);
    candidate.initialized = true;
  }
  sidebar.send_if_modified([&](proto::SidebarPreferencesState& current) {
    candidate.synced = synced_now || current.synced;
    if (candidate.synced == current.synced && candidate.initialized == current.initialized &&
        candidate.pinned_session_ids == current.pinned_session_ids && candidate.sections == current.sections)
      return false;
    candidate.revision = current.revision + 1;
    current = std::move(candidate);
    return true;
  });
}

PublishReport WorkspaceHostInner::publish_lists(bool force) {
  const bool synced_now = client_synced();
  if (synced_now) send_if_different(synced, true);
  const bool not_cloud = config.platform != "cloud";

  std::lock_guard publish_lock(publish_mu);
  PublishState& last = publish_state;
  PublishReport report;
  std::optional<std::expected<std::vector<proto::Chat>, doc::DocError>> chats_read;
  std::optional<std::expected<std::vector<proto::Session>, doc::DocError>> sessions_read;
  std::optional<std::expected<std::vector<proto::Device>, doc::DocError>> devices_read;
  std::optional<std::vector<proto::Space>> spaces_read;
  PublishState now;
  bool pins_changed = false;
  {
    std::lock_guard doc_lock(replica->mu);
    registry::RegistryDoc& doc = replica->doc;
    now.chats = doc.kind_version("chats");
    now.sessions = doc.kind_version("sessions");
    now.devices = doc.kind_version("devices");
    now.spaces = doc.kind_version("spaces") + doc.kind_version("repositoryLooks");

    if (!last.published || now.chats != last.chats) chats_read.emplace(doc.read_chats());
    if (!last.published || now.sessions != last.sessions) sessions_read.emplace(doc.read_sessions());
    if (!last.published || force || now.devices != last.devices) devices_read.emplace(doc.read_devices());
    if (!last.published || now.spaces != last.spaces) spaces_read.emplace(doc.read_spaces());

    const bool enabled = synced_now && not_cloud;
    std::expected<bool, doc::DocError> cleaned = false;
    if (chats_read && *chats_read) {
      cleaned = clean_sidebar_pins(doc, enabled, **chats_read);
    } else if (!chats_read) {
      // The published chats are the current ones: no second read.
      auto current = chats.subscribe();
      cleaned = current.with([&](const std::vector<proto::Chat>& list) { return clean_sidebar_pins(doc, enabled, list); });
    } else {
      cleaned = doc.reconcile_sidebar_pins(enabled);
    }
    if (!cleaned)
      publish_log()->warn(log::event("sidebar pin cleanup failed", {{"error", cleaned.error().message()}}));
    else
      pins_changed = *cleaned;
    publish_sidebar(doc, synced_now);
  }
  if (pins_changed) mark_changed();

  bool failed = false;
  if (chats_read) {
    report.chats = true;
    if (*chats_read)
      send_if_different(chats, std::move(**chats_read));
    else
      warn_read(*chats_read), failed = true;
  }
  if (devices_read) {
    report.devices = true;
    if (!*devices_read) {
      warn_read(*devices_read), failed = true;
    } else if (force) {
      devices.send(std::move(**devices_read));
    } else {
      send_if_different(devices, std::move(**devices_read));
    }
  }
  if (sessions_read) {
    report.sessions = true;
    if (*sessions_read)
      send_if_different(sessions, std::move(**sessions_read));
    else
      warn_read(*sessions_read), failed = true;
  }
  if (spaces_read) {
    report.spaces = true;
    send_if_different(spaces, std::move(*spaces_read));
  }
  now.published = !failed;
  last = now;
  return report;
}

PublishReport WorkspaceHost::publish_lists(bool force) const { return inner_->publish_lists(force); }

proto::SidebarPreferencesState WorkspaceHost::sidebar_preferences_snapshot() const {
  auto status = sync_status();
  const bool synced_now = status && status->synced;
  std::lock_guard lock(inner_->replica->mu);
  inner_->publish_sidebar(inner_->replica->doc, synced_now);
  return inner_->sidebar.get();
}

std::vector<proto::Session> merge_sessions(std::string_view device_id, const std::vector<proto::Session>& registry,
                                           const std::vector<proto::Session>& local) {
  std::map<std::string, const proto::Session*> by_chat;
  for (const auto& s : registry)
    if (s.device_id != device_id) by_chat[s.chat_id] = &s;
  for (const auto& s : local) by_chat[s.chat_id] = &s;
  std::vector<proto::Session> out;
  out.reserve(by_chat.size());
  for (const auto& [id, s] : by_chat) out.push_back(*s);
  return out;
}

namespace {

using Sessions = std::vector<proto::Session>;

boost::asio::awaitable<void> merge_task(std::string device_id, rt::WatchReceiver<Sessions> registry_rx,
                                        rt::WatchReceiver<Sessions> local_rx, rt::WatchSender<Sessions> tx) {
  for (;;) {
    auto a = registry_rx.changed_source(rt::OnClosed::counts);
    auto b = local_rx.changed_source(rt::OnClosed::counts);
    const std::size_t which = co_await rt::select_random(a, b);
    if ((which == 0 && !a.changed()) || (which == 1 && !b.changed())) co_return;
    Sessions merged = merge_sessions(device_id, registry_rx.get_and_update(), local_rx.get_and_update());
    if (tx.receiver_count() == 0) co_return;
    tx.send(std::move(merged));
  }
}

}  // namespace

rt::WatchReceiver<Sessions> WorkspaceHost::merged_sessions_watch(rt::WatchReceiver<Sessions> local) const {
  auto registry_rx = inner_->sessions.subscribe();
  auto [tx, rx] = rt::watch(merge_sessions(inner_->config.device_id, registry_rx.get(), local.get_and_update()));
  rt::spawn(inner_->runtime, merge_task(inner_->config.device_id, std::move(registry_rx), std::move(local), std::move(tx)));
  return std::move(rx);
}

std::vector<std::string> local_folders(const WorkspaceHost& host, std::string_view device_id) {
  std::vector<std::string> out;
  if (auto chats = host.read_chats())
    for (const auto& c : *chats)
      if (c.device_id == device_id && c.cwd) out.push_back(*c.cwd);
  for (const auto& s : host.read_spaces())
    if (s.device_id == device_id) out.push_back(s.path);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace quarn::engine::workspace_host
