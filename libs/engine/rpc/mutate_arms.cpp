#include "engine/rpc/mutate_arms.h"

#include <deque>
#include <set>

#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "base/text.h"
#include "engine/rpc/arm_binding.h"
#include "engine/rpc/fork.h"
#include "rpc/caller.h"
#include "rpc/records/chat_params.h"
#include "rpc/records/params.h"
#include "rt/task.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarn::engine::rpc {
namespace {

using qrpc::RpcError;
using qrpc::RpcReply;
namespace records = ::quarn::rpc::records;
namespace mutate = records::mutate;
namespace registry = doc::registry;
using Result = std::expected<json::Value, RpcError>;

const auto& mutate_arms_log() {
  static const auto logger = log::logger("quarn_engine::rpc");
  return logger;
}

constexpr std::string_view kVoiceOrchestrator = "voice-orchestrator-";

bool cloud_id(std::string_view id) { return id.size() >= 6 && id.starts_with("cloud-"); }

bool cloud_device(const proto::Device& d) {
  if (d.platform == "cloud" || cloud_id(d.id)) return true;
  for (const std::string& cap : d.capabilities) {
    if (cap == "cloud-session" || cap == "cloud-account") return true;
  }
  return false;
}

json::Value ok() { return json::Object{{"ok", true}}; }

Result plain_error(const core::EngineError& e) { return std::unexpected(RpcError::plain(e.message())); }

// A setter's answer: done, or the host's error.
template <class F>
Result on_host(const Services& s, F&& f) {
  auto done = s.workspace->change(std::forward<F>(f));
  if constexpr (requires { done.has_value(); }) {
    if (!done) return std::unexpected(RpcError::plain("doc: " + done.error().message()));
  }
  return ok();
}

// A moment given in milliseconds; none outside the calendar.
std::optional<base::UtcTime> moment(std::int64_t ms) { return base::UtcTime::from_unix_millis(ms); }

Result create_chat(const Services& s, mutate::CreateChat c) {
  mutate_arms_log()->debug(log::event("create chat", {{"chat", c.chat_id}}));
  workspace_host::NewChat chat;
  chat.chat_id = c.chat_id;
  chat.space_id = c.space_id;
  chat.device_id = c.device_id;
  chat.config = c.config.value_or(proto::ChatConfig{});
  chat.cwd = c.cwd;
  if (c.parent_chat_id && !c.parent_chat_id->starts_with(kVoiceOrchestrator)) {
    chat.parent_chat_id = c.parent_chat_id;
    chat.child_kind = c.child_kind.kind;
  }
  if (auto made = s.workspace->create_chat_hosted(chat); !made) return plain_error(made.error());
  if (c.branch && !c.branch->empty()) {
    s.workspace->change([&](registry::RegistryDoc& d) { (void)d.set_chat_branch(c.chat_id, *c.branch); });
  }
  return ok();
}

Result set_space_icon(const Services& s, const mutate::SetSpaceIcon& m) {
  std::optional<proto::SpaceIcon> icon;
  if (m.icon) {
    auto normal = m.icon->normalized();
    if (!normal) return std::unexpected(RpcError::bad_params("invalid icon: " + normal.error()));
    icon = std::move(*normal);
  }
  const bool found = s.workspace->change([&](registry::RegistryDoc& d) { return d.set_space_icon(m.space_id, icon); });
  if (!found) return std::unexpected(RpcError::plain("no such project: " + m.space_id));
  return ok();
}

// Ends what still runs for the chats of a deleted space, then purges their
// documents.
boost::asio::awaitable<void> teardown_deleted_space(Services s, std::vector<std::string> chats) {
  for (const std::string& chat : chats) {
    auto ending = s.runs->end_run(chat);
    auto ended = co_await std::move(ending);
    if (!ended) {
      mutate_arms_log()->debug(log::event("deleteSpace teardown skipped", {{"chat", chat}, {"error", ended.error().message()}}));
    }
    s.docs->purge_chat(chat);
  }
}

Result delete_space(const Services& s, const mutate::DeleteSpace& m) {
  const std::vector<proto::Chat> rows = s.workspace->read_chats().value_or(std::vector<proto::Chat>{});
  std::set<std::string> cloud_chats;
  for (const proto::Chat& c : rows) {
    if (c.space_id == m.space_id && cloud_id(c.device_id)) cloud_chats.insert(c.id);
  }
  std::vector<std::string> cloud_children;
  for (const proto::Chat& c : rows) {
    if (!c.space_id && cloud_id(c.device_id) && c.parent_chat_id && cloud_chats.contains(*c.parent_chat_id)) {
      cloud_children.push_back(c.id);
    }
  }
  auto deleted = s.workspace->change([&](registry::RegistryDoc& d) { return d.delete_space(m.space_id); });
  if (!deleted) return std::unexpected(RpcError::plain("doc: " + deleted.error().message()));
  for (const std::string& child : cloud_children) {
    s.workspace->change([&](registry::RegistryDoc& d) { (void)d.delete_chat(child); });
    s.docs->purge_chat(child);
  }
  if (!cloud_chats.empty()) {
    // Cloud sessions are the Cloud client's; this engine runs without one.
    mutate_arms_log()->info(log::event("Cloud sessions of a deleted space left to the Cloud", {{"space", m.space_id}}));
  }
  rt::spawn(teardown_deleted_space(s, std::move(deleted->chat_ids)));
  return ok();
}

Result set_chat_archived(const Services& s, const mutate::SetChatArchived& m) {
  s.workspace->change([&](registry::RegistryDoc& d) {
    if (!d.effective_row("chats", m.chat_id)) return;
    d.local_op("chats", m.chat_id, registry::OpKind::kUpdate, {{"archived", json::Value(m.archived)}});
  });
  return ok();
}

// Whether the chat's host device can switch providers: its row lists
// "provider-switch-v1"; a missing row or an unreadable list says no.
bool host_can_switch(const Services& s, std::string_view device_id) {
  auto devices = s.workspace->read_devices();
  if (!devices) return false;
  for (const proto::Device& d : *devices) {
    if (d.id != device_id) continue;
    for (const std::string& cap : d.capabilities) {
      if (cap == "provider-switch-v1") return true;
    }
  }
  return false;
}

// A device beats its row's "lastSeenAt" while it runs; one seen within this
// span counts as live.
constexpr std::int64_t kLiveWithinMs = 60'000;

bool peer_live(const Services&, const proto::Device& d) {
  if (!d.last_seen_at) return false;
  const std::int64_t age = base::system_clock().now().unix_millis() - d.last_seen_at->unix_millis();
  return age >= 0 && age < kLiveWithinMs;
}

// The chat and its descendants, breadth first: a Cloud child is taken only
// under a Cloud parent; each chat once, whatever cycles the parent links make.
struct Taken {
  std::string id;
  bool cloud = false;
};

std::vector<Taken> descendants(const std::vector<proto::Chat>& rows, const Taken& root) {
  std::vector<Taken> out;
  std::set<std::string> seen{root.id};
  std::deque<Taken> queue{root};
  while (!queue.empty()) {
    const Taken parent = queue.front();
    queue.pop_front();
    for (const proto::Chat& c : rows) {
      if (c.parent_chat_id != parent.id || seen.contains(c.id)) continue;
      const bool cloud = cloud_id(c.device_id);
      if (cloud && !parent.cloud) continue;
      seen.insert(c.id);
      out.push_back({c.id, cloud});
      queue.push_back(out.back());
    }
  }
  return out;
}

Result delete_chat_cascade(const Services& s, const std::string& chat_id) {
  auto root_row = s.workspace->chat(chat_id);
  const Taken root{chat_id, root_row && *root_row && cloud_id((*root_row)->device_id)};
  const std::vector<proto::Chat> rows = s.workspace->read_chats().value_or(std::vector<proto::Chat>{});
  const std::vector<Taken> children = descendants(rows, root);
  s.workspace->change([&](registry::RegistryDoc& d) { (void)d.delete_chat(chat_id); });
  s.docs->purge_chat(chat_id);
  for (const Taken& child : children) {
    s.workspace->change([&](registry::RegistryDoc& d) { (void)d.delete_chat(child.id); });
    s.docs->purge_chat(child.id);
  }
  if (root.cloud) {
    // The Cloud session deletion belongs to the Cloud client, which this
    // engine does not run: the sessions are only noted.
    std::string ids = chat_id;
    for (const Taken& child : children) {
      if (child.cloud) ids += "," + child.id;
    }
    mutate_arms_log()->info(log::event("Cloud sessions of deleted chats left to the Cloud", {{"chats", ids}}));
  }
  return ok();
}

Result set_chat_config(const Services& s, const mutate::SetChatConfig& m) {
  mutate_arms_log()->debug(log::event("set chat config", {{"chat", m.chat_id}}));
  auto row = s.workspace->chat(m.chat_id);
  if (!row) return plain_error(row.error());
  const auto current = s.workspace->chat_config(m.chat_id);
  if (*row && current && current->harness != m.config.harness) {
    if (s.sessions->turn_in_flight(m.chat_id)) {
      return std::unexpected(RpcError::plain("Wait for the current turn to finish before switching provider"));
    }
    if ((*row)->device_id != s.device_id && !host_can_switch(s, (*row)->device_id)) {
      return std::unexpected(RpcError::plain("This chat's computer needs a newer Mirravel to switch provider"));
    }
  }
  return on_host(s, [&](registry::RegistryDoc& d) { return d.set_chat_config(m.chat_id, m.config); });
}

Result remove_device(const Services& s, const mutate::RemoveDevice& m) {
  if (m.device_id == s.device_id) return std::unexpected(RpcError::bad_params("this_device"));
  const auto devices = s.workspace->read_devices().value_or(std::vector<proto::Device>{});
  const proto::Device* row = nullptr;
  for (const proto::Device& d : devices) {
    if (d.id == m.device_id) row = &d;
  }
  if (cloud_id(m.device_id) || (row != nullptr && cloud_device(*row))) {
    return std::unexpected(RpcError::bad_params("cloud_device"));
  }
  if (row != nullptr && peer_live(s, *row)) return std::unexpected(RpcError::plain("device_online"));
  s.workspace->change([&](registry::RegistryDoc& d) { (void)d.delete_device(m.device_id); });
  return ok();
}

Result mark_chat_seen(const Services& s, const mutate::MarkChatSeen& m) {
  std::optional<base::UtcTime> at;
  if (m.at) at = moment(*m.at);
  const base::UtcTime when = at.value_or(base::system_clock().now());
  s.workspace->change([&](registry::RegistryDoc& d) { (void)d.set_chat_seen(m.chat_id, when); });
  return ok();
}

Result set_chat_sleep(const Services& s, const mutate::SetChatSleep& m) {
  std::optional<base::UtcTime> until;
  if (m.until) {
    until = moment(*m.until);
    if (!until) return std::unexpected(RpcError::bad_params("until is no time"));
  }
  const base::UtcTime now = base::system_clock().now();
  s.workspace->change([&](registry::RegistryDoc& d) { (void)d.set_chat_sleep(m.chat_id, until, now); });
  return ok();
}

Result change_sidebar_pin(const Services& s, const mutate::ChangeSidebarPin& m) {
  auto changed = s.workspace->change([&](registry::RegistryDoc& d) { return d.change_sidebar_pin(m.change); });
  if (!changed) return std::unexpected(RpcError::plain("doc: " + changed.error().message()));
  const proto::SidebarPreferencesState prefs = s.workspace->sidebar_preferences_snapshot();
  return json::Object{{"ok", true}, {"sidebarPreferences", json::Codec<proto::SidebarPreferencesState>::write(prefs)}};
}

Result simple_setter(const Services& s, const records::MutateParams& p) {
  return std::visit(
      [&](const auto& m) -> Result {
        using M = std::decay_t<decltype(m)>;
        auto& w = *s.workspace;
        if constexpr (std::is_same_v<M, mutate::CreateSpace>) {
          proto::Space space;
          space.id = m.space_id;
          space.device_id = m.device_id;
          space.path = m.path;
          space.name = m.name;
          space.git_detected = m.git_detected;
          space.github_repo = m.github_repo;
          space.created_at = base::system_clock().now();
          w.change([&](registry::RegistryDoc& d) { d.upsert_space(space); });
        } else if constexpr (std::is_same_v<M, mutate::RenameSpace>) {
          w.change([&](registry::RegistryDoc& d) { (void)d.rename_space(m.space_id, m.name); });
        } else if constexpr (std::is_same_v<M, mutate::RenameChat>) {
          w.change([&](registry::RegistryDoc& d) { (void)d.rename_chat(m.chat_id, m.title); });
        } else if constexpr (std::is_same_v<M, mutate::SetChatBranch>) {
          w.change([&](registry::RegistryDoc& d) { (void)d.set_chat_branch(m.chat_id, m.branch); });
        } else if constexpr (std::is_same_v<M, mutate::SetChatCwd>) {
          w.change([&](registry::RegistryDoc& d) { (void)d.set_chat_cwd(m.chat_id, m.cwd); });
        } else if constexpr (std::is_same_v<M, mutate::SetChatActivity>) {
          w.change([&](registry::RegistryDoc& d) { (void)d.set_chat_activity(m.chat_id, m.last_message_at, m.created_at); });
        } else if constexpr (std::is_same_v<M, mutate::SetChatHost>) {
          w.change([&](registry::RegistryDoc& d) { (void)d.set_chat_host(m.chat_id, m.device_id); });
        } else if constexpr (std::is_same_v<M, mutate::RenameDevice>) {
          w.change([&](registry::RegistryDoc& d) { (void)d.rename_device(m.device_id, m.name); });
        }
        return ok();
      },
      p);
}

// The Cloud step decides first for a "createChat": a chat placed on Cloud is
// the Cloud client's, which this engine does not run.
bool asks_for_cloud(const mutate::CreateChat& c) {
  return c.cloud || (c.device_id && cloud_id(*c.device_id));
}

Async mutate_arm(Services s, json::Value params) {
  auto read = records::parse_params<records::MutateParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (auto* create = std::get_if<mutate::CreateChat>(&*read)) {
    // How far a Cloud chat reaches is the person's own choice.
    if (!::quarn::rpc::caller().is_app()) create->cloud_reach.reset();
    if (asks_for_cloud(*create)) co_return std::unexpected(not_built("Cloud chats"));
  }
  auto applied = apply_mutation(s, std::move(*read));
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  // The registry's change is on disk before the caller hears of it: a chat
  // created a moment before a crash keeps its row (and its run settings).
  s.workspace->save_snapshot();
  co_return RpcReply::value(std::move(*applied));
}

// Built outside the coroutine (see arm_binding.h).
std::function<std::expected<proto::Chat, RpcError>()> forking_job(const Services& s, records::ForkParams fork) {
  return [s, fork = std::move(fork)] { return fork_side_chat(s, fork); };
}

Async fork_arm(Services s, json::Value params) {
  auto read = records::parse_params<records::ForkParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  auto forking = rt::spawn_blocking(forking_job(s, std::move(*read)));
  auto forked = co_await std::move(forking);
  if (!forked) co_return std::unexpected(std::move(forked.error()));
  co_return RpcReply::value(json::Codec<proto::Chat>::write(*forked));
}

}  // namespace

Result apply_mutation(const Services& s, records::MutateParams params) {
  return std::visit(
      [&](auto& m) -> Result {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, mutate::CreateChat>) {
          return create_chat(s, std::move(m));
        } else if constexpr (std::is_same_v<M, mutate::CreateSpace>) {
          // A repository space on a Cloud machine is made by the Cloud client.
          if (m.github_repo && cloud_id(m.device_id)) return std::unexpected(not_built("Cloud spaces"));
          return simple_setter(s, params);
        } else if constexpr (std::is_same_v<M, mutate::SetSpaceIcon>) {
          return set_space_icon(s, m);
        } else if constexpr (std::is_same_v<M, mutate::DeleteSpace>) {
          return delete_space(s, m);
        } else if constexpr (std::is_same_v<M, mutate::SetChatArchived>) {
          return set_chat_archived(s, m);
        } else if constexpr (std::is_same_v<M, mutate::ChangeSidebarPin>) {
          return change_sidebar_pin(s, m);
        } else if constexpr (std::is_same_v<M, mutate::SetChatConfig>) {
          return set_chat_config(s, m);
        } else if constexpr (std::is_same_v<M, mutate::DeleteChat>) {
          return delete_chat_cascade(s, m.chat_id);
        } else if constexpr (std::is_same_v<M, mutate::RemoveDevice>) {
          return remove_device(s, m);
        } else if constexpr (std::is_same_v<M, mutate::MarkChatSeen>) {
          return mark_chat_seen(s, m);
        } else if constexpr (std::is_same_v<M, mutate::SetChatSleep>) {
          return set_chat_sleep(s, m);
        } else {
          return simple_setter(s, params);
        }
      },
      params);
}

void install_mutate_arms(EngineRpc& service, const Services& services) {
  service.set_handler("Mutate", bind_arm(services, mutate_arm));
  service.set_handler("ForkSideChat", bind_arm(services, fork_arm));
}

}  // namespace quarn::engine::rpc
