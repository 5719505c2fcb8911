#include "engine/rpc/engine_rpc.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "engine/core/ids.h"
#include "engine/rpc/agent_gate.h"
#include "engine/rpc/forward.h"
#include "engine/rpc/methods.h"
#include "proto/capabilities.h"
#include "proto/entities.h"
#include "rpc/access.h"
#include "rpc/caller.h"

namespace quarn::engine::rpc {
namespace {

using qrpc::RpcError;

std::atomic<bool> g_desktop_notifications{false};

// "targetDeviceId" when it is a JSON string.
std::optional<std::string> target_of(const json::Value& params) {
  if (!params.is_object()) return std::nullopt;
  const json::Value* t = params.get_object().if_contains("targetDeviceId");
  if (t == nullptr || !t->is_string()) return std::nullopt;
  return std::string(t->get_string());
}


// A sub-service's answer, or `absent` when the engine has none.
Async delegate(const std::shared_ptr<qrpc::RpcService>& service, RpcError absent, std::string method,
               json::Value params) {
  if (!service) co_return std::unexpected(std::move(absent));
  co_return co_await service->handle(std::move(method), std::move(params));
}

}  // namespace

RpcError not_built(std::string_view area) { return RpcError::capability("not built yet: " + std::string(area)); }

void set_desktop_notifications(bool on) { g_desktop_notifications.store(on); }
bool desktop_notifications() { return g_desktop_notifications.load(); }

std::vector<std::string> capability_flags() {
  auto flags = proto::capabilities();
  if (desktop_notifications()) flags.emplace_back("desktop-notifications-v1");
  return flags;
}

// --- install registry --------------------------------------------------------

InstallRegistry::Installing::Installing(Installing&& o) noexcept
    : harness_(o.harness_), registry_(std::move(o.registry_)), token_(o.token_) {}

InstallRegistry::Installing::~Installing() {
  if (!registry_) return;
  token_.cancel();
  registry_->end(harness_);
}

std::expected<InstallRegistry::Installing, RpcError> InstallRegistry::begin(proto::HarnessId harness) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = running_.try_emplace(harness.slug_string());
  if (!fresh) return std::unexpected(RpcError::plain("already installing"));
  return Installing(harness, shared_from_this(), it->second);
}

void InstallRegistry::cancel(proto::HarnessId harness) {
  std::lock_guard lock(mu_);
  if (auto it = running_.find(harness.slug()); it != running_.end()) it->second.cancel();
}

bool InstallRegistry::installing(proto::HarnessId harness) const {
  std::lock_guard lock(mu_);
  return running_.contains(harness.slug());
}

void InstallRegistry::end(proto::HarnessId harness) {
  std::lock_guard lock(mu_);
  if (auto it = running_.find(harness.slug()); it != running_.end()) running_.erase(it);
}

// --- the service -------------------------------------------------------------

EngineRpc::EngineRpc(Parts parts) : parts_(std::move(parts)), capabilities_(capability_flags()) {}

void EngineRpc::set_handler(std::string_view method, Handler handler) {
  const MethodInfo* m = find_method(method);
  if (m == nullptr || m->route != Route::table) std::abort();  // an arm outside the table is a wiring fault
  handlers_[m->name] = std::move(handler);
}

Async EngineRpc::handle(std::string method, json::Value params) {
  // Keeps the service alive for the request's whole life, also when the
  // connection that called it goes first.
  auto self = shared_from_this();
  co_return co_await self->dispatch(std::move(method), std::move(params));
}

Async EngineRpc::dispatch(std::string method, json::Value params) {
  // 1. The agent rules.
  auto gated = gate_agent_request(*this, method, std::move(params));
  if (!gated) co_return std::unexpected(std::move(gated.error()));
  params = std::move(*gated);

  // 2. Device statistics do their own forwarding.
  if (method == "DeviceStats") {
    co_return co_await delegate(device_stats_, not_built("device statistics"), std::move(method), std::move(params));
  }

  // 3. Another device's work.
  if (is_device_method(method)) {
    if (auto target = target_of(params); target && *target != parts_.device_id) {
      co_return co_await forward_step(*target, std::move(method), std::move(params));
    }
  }

  // 4-5. Voice (an account change retires voice sessions first, inside the
  // voice service).
  if (is_voice_method(method)) {
    co_return co_await delegate(voice_, not_built("voice"), std::move(method), std::move(params));
  }
  // 6-7. Sign-in methods.
  if (is_sign_in_method(method)) {
    co_return co_await delegate(auth_, RpcError::plain("auth unavailable"), std::move(method), std::move(params));
  }
  // 8. Plugins.
  if (is_plugin_method(method)) {
    co_return co_await delegate(plugins_, RpcError::plain("Plugins aren't available here"), std::move(method),
                                std::move(params));
  }
  // 9. ACP agents.
  if (is_acp_method(method)) {
    co_return co_await delegate(acp_, not_built("ACP agents"), std::move(method), std::move(params));
  }
  // 10. Cloud.
  if (is_cloud_method(method)) {
    co_return co_await delegate(cloud_, not_built("Cloud"), std::move(method), std::move(params));
  }
  // 11-12. The method table, or an unknown name.
  co_return co_await table_step(std::move(method), std::move(params));
}

Async EngineRpc::forward_step(const std::string& target, std::string method, json::Value params) {
  if (method == "InstallPlugin") {
    const json::Value* path = params.is_object() ? params.get_object().if_contains("path") : nullptr;
    if (path != nullptr && !path->is_null()) {
      co_return std::unexpected(
          RpcError::bad_params("Another device installs a plugin from a link (url), not a file on this one"));
    }
  }
  if (qrpc::peer_refused(method, params)) {
    co_return std::unexpected(
        RpcError::plain(method + ": only that device's own window can do that. It's waiting for you there."));
  }
  if (qrpc::app_forward_only(method, params)) {
    if (!qrpc::caller().is_app()) {
      co_return std::unexpected(RpcError::plain(
          "review: Allowing a plugin on another device needs Mirravel's own consent window (open it there and "
          "decide again)"));
    }
    co_return co_await forward_to_device(*this, target, std::move(method), std::move(params));
  }
  // The account's Cloud service answers its agent logins itself; the Cloud
  // models handler, offered Cloud targets first, is not part of this engine
  // yet, so those requests go on to their device like any other.
  if (target == "cloud" && is_agent_account_method(method)) co_return std::unexpected(not_built("Cloud"));
  if (method == "StartAgentLogin" || method == "PollAgentLogin" || method == "CompleteAgentLogin" ||
      method == "CancelAgentLogin") {
    co_return std::unexpected(not_built("agent accounts"));
  }
  if (method == "UpdateStatus" || method == "ApplyUpdate") co_return std::unexpected(not_built("updates"));
  if (method == "SubscribeTerminal" || method == "WriteTerminal" || method == "ResizeTerminal" ||
      method == "CloseTerminal") {
    co_return std::unexpected(not_built("terminals"));
  }
  const json::Value* background = params.is_object() ? params.get_object().if_contains("background") : nullptr;
  const bool background_command = method == "RunCommand" && background != nullptr && *background == json::Value(true);
  auto reply = co_await forward_to_device(*this, target, std::move(method), std::move(params));
  if (background_command && reply && !reply->is_stream()) follow_forwarded_command(target, reply->as_value());
  co_return reply;
}

Async EngineRpc::table_step(std::string method, json::Value params) {
  const MethodInfo* m = find_method(method);
  if (m == nullptr || m->route != Route::table) co_return std::unexpected(RpcError::unknown_method(method));
  auto it = handlers_.find(m->name);
  if (it == handlers_.end()) co_return std::unexpected(not_built(m->area));
  co_return co_await it->second(*this, m->name, std::move(params));
}

// --- shared lookups ------------------------------------------------------------

std::expected<std::vector<proto::Chat>, EngineError> EngineRpc::read_chats() const {
  if (!parts_.registry) return std::unexpected(EngineError::other("workspace host not wired"));
  return parts_.registry->read_chats();
}

std::expected<std::vector<proto::Device>, EngineError> EngineRpc::read_devices() const {
  if (!parts_.registry) return std::unexpected(EngineError::other("workspace host not wired"));
  return parts_.registry->read_devices();
}

std::expected<std::shared_ptr<qrpc::RpcService>, RpcError> EngineRpc::auth() const {
  if (!auth_) return std::unexpected(RpcError::plain("auth unavailable"));
  return auth_;
}

bool EngineRpc::is_cloud_account_device(std::string_view device_id) const {
  if (device_id == "cloud") return true;
  auto devices = read_devices();
  if (!devices) return false;
  auto it = std::ranges::find_if(*devices, [&](const proto::Device& d) { return d.id == device_id; });
  return it != devices->end() && std::ranges::find(it->capabilities, "cloud-account") != it->capabilities.end();
}

std::expected<proto::Space, RpcError> EngineRpc::local_space(std::string_view space_id) const {
  if (!parts_.registry) return std::unexpected(RpcError::plain("workspace host not wired"));
  auto space = parts_.registry->read_space(space_id);
  if (!space) return std::unexpected(RpcError::plain(space.error().message()));
  if (!*space) return std::unexpected(RpcError::plain("Project space not found"));
  if ((*space)->device_id != parts_.device_id) {
    return std::unexpected(RpcError::plain("Project space belongs to another device"));
  }
  return std::move(**space);
}

EngineRpc::Places EngineRpc::places() const {
  Places p{.uploads_root = parts_.uploads_root, .home = std::nullopt, .build_id = parts_.build_id};
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') p.home = home;
  return p;
}

std::expected<InstallRegistry::Installing, RpcError> EngineRpc::begin_install(proto::HarnessId harness) {
  return installing_->begin(harness);
}

void EngineRpc::cancel_install(proto::HarnessId harness) { installing_->cancel(harness); }

void EngineRpc::follow_forwarded_command(const std::optional<std::string>& target, const json::Value& reply) const {
  const qrpc::Caller who = qrpc::caller();
  if (!who.is_agent() || !who.id()) return;
  if (!reply.is_object()) return;
  const json::Value* id = reply.get_object().if_contains("id");
  if (id == nullptr || !id->is_string()) return;
  FollowedCommand cmd;
  cmd.key = std::string(id->get_string());
  if (target) {
    cmd.key += "@" + *target;
    cmd.device_id = *target;
    if (auto devices = read_devices()) {
      auto it = std::ranges::find_if(*devices, [&](const proto::Device& d) { return d.id == *target; });
      if (it != devices->end()) cmd.label = "on " + it->name;
    }
  }
  if (const json::Value* c = reply.get_object().if_contains("command"); c != nullptr && c->is_string()) {
    cmd.command = std::string(c->get_string());
  }
  cmd.seen_at_ms = core::now_ms();
  if (followers_) followers_->show_and_follow(*who.id(), cmd);
}

}  // namespace quarn::engine::rpc
