// EngineRpc: the engine's RPC service, the one object behind every method
// that the app, an agent or another device calls on this engine.
//
// A request runs the dispatcher, in this order: the agent gate (which may
// refuse or rewrite an agent's parameters), "DeviceStats", forwarding to the
// device named in "targetDeviceId", the voice, sign-in, plugin, ACP-agent and
// Cloud families, then the method table; any other name is an unknown method.
// Each table arm is a Handler installed by the component that owns it while
// the engine assembles; an arm whose owner is not built answers
// "capability error: not built yet: <area>".
//
//   auto svc = std::make_shared<EngineRpc>(EngineRpc::Parts{.device_id = "d1", ...});
//   svc->set_handler("EngineReady", [](EngineRpc&, std::string_view, json::Value) -> Async { ... });
//   rpc::Server serves it; memory_client(svc) calls it in-process.
//
// Assembly (the constructor, set_handler, the optional members) happens
// before the first request; afterwards the service is safe to call from any
// number of tasks at once and keeps no lock of its own.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.h"
#include "engine/core/engine_error.h"
#include "proto/harness_id.h"
#include "rpc/rpc_error.h"
#include "rpc/service.h"
#include "rt/cancel.h"

namespace quarn::rpc {
class RpcClient;
}

namespace quarn::proto {
struct Chat;
struct Device;
struct Space;
}  // namespace quarn::proto

namespace quarn::engine::rpc {

namespace qrpc = ::quarn::rpc;
using core::EngineError;

using Async = boost::asio::awaitable<qrpc::HandleResult>;

// What the RPC surface reads of the account registry (the workspace host's
// replica). Each read takes the registry's own lock for its length.
class RegistryReader {
 public:
  virtual ~RegistryReader() = default;
  virtual std::expected<std::vector<proto::Chat>, EngineError> read_chats() const = 0;
  virtual std::expected<std::vector<proto::Device>, EngineError> read_devices() const = 0;
  virtual std::expected<std::optional<proto::Space>, EngineError> read_space(std::string_view id) const = 0;
};

// The cached links to the account's other devices (device rooms).
class LinkCache {
 public:
  virtual ~LinkCache() = default;
  // The link's client, dialled when there is none.
  virtual boost::asio::awaitable<std::expected<std::shared_ptr<qrpc::RpcClient>, qrpc::RpcError>> client(
      std::string device) = 0;
  // Drops the cached link so that the next use dials again.
  virtual void invalidate(std::string_view device) = 0;
};

// The follower of background commands that an agent started on a device.
// `show` adds the command to the chat's background tasks; `follow` starts,
// once per (chat, device), the task that follows that device's commands.
// Both run under the commands table's lock.
struct FollowedCommand {
  std::string key;      // the id, or id + "@" + device for another device
  std::string command;  // the command text, empty when unknown
  std::optional<std::string> label;      // "on " + the device's name
  std::optional<std::string> device_id;  // absent for this device
  std::int64_t seen_at_ms = 0;
};
class CommandFollowers {
 public:
  virtual ~CommandFollowers() = default;
  // Shows the command and starts a follower for (chat, device) unless one runs.
  virtual void show_and_follow(const std::string& chat_id, const FollowedCommand& command) = 0;
};

// The agent programs being installed right now: one cancellation token per
// harness. Shared by the engine and its RPC service.
class InstallRegistry : public std::enable_shared_from_this<InstallRegistry> {
 public:
  // The guard of one running install; dropping it cancels the install's
  // token, then removes its entry.
  class Installing {
   public:
    Installing(Installing&&) noexcept;
    Installing& operator=(Installing&&) = delete;
    ~Installing();
    const rt::CancellationToken& token() const noexcept { return token_; }
    proto::HarnessId harness() const noexcept { return harness_; }

   private:
    friend class InstallRegistry;
    Installing(proto::HarnessId harness, std::shared_ptr<InstallRegistry> registry, rt::CancellationToken token)
        : harness_(harness), registry_(std::move(registry)), token_(std::move(token)) {}
    proto::HarnessId harness_;
    std::shared_ptr<InstallRegistry> registry_;
    rt::CancellationToken token_;
  };

  static std::shared_ptr<InstallRegistry> create() { return std::shared_ptr<InstallRegistry>(new InstallRegistry()); }

  // Fails with "already installing" while another install of the harness runs.
  std::expected<Installing, qrpc::RpcError> begin(proto::HarnessId harness);
  // Cancels a running install's token; the entry stays until its guard goes.
  void cancel(proto::HarnessId harness);
  bool installing(proto::HarnessId harness) const;

 private:
  InstallRegistry() = default;
  void end(proto::HarnessId harness);
  mutable std::mutex mu_;
  std::map<std::string, rt::CancellationToken, std::less<>> running_;  // by slug
};

// The process-wide desktop-notifications flag: set by the windowed engine
// mode at start, never by a headless engine.
void set_desktop_notifications(bool on);
[[nodiscard]] bool desktop_notifications();
// The capability flags this engine advertises: the 15 protocol flags, then
// "desktop-notifications-v1" when the flag above is set.
[[nodiscard]] std::vector<std::string> capability_flags();

class EngineRpc final : public qrpc::RpcService, public std::enable_shared_from_this<EngineRpc> {
 public:
  // A table arm: the engine service, the method name (for arms serving two
  // names) and the parameters the gate handed on.
  using Handler = std::function<Async(EngineRpc&, std::string_view method, json::Value params)>;

  // What the service runs on; every pointer may be null where the engine has
  // no such component.
  struct Parts {
    std::string device_id{};
    std::shared_ptr<const RegistryReader> registry{};
    // The data directory, the uploads store's root and the home folder
    // (absent when unknown); the scratch folder is the data directory's "scratch".
    std::filesystem::path data_dir{};
    std::filesystem::path uploads_root{};
    std::optional<std::string> cursor_sdk_version{};
    std::optional<std::string> build_id{};
    bool cloud_enabled = false;
  };

  explicit EngineRpc(Parts parts);

  // --- assembly (before the first request) -------------------------------
  // Installs the arm of a method of the table; a name outside it is a
  // programming error and aborts.
  void set_handler(std::string_view method, Handler handler);
  // Optional services: each answers its whole family of methods.
  void set_auth(std::shared_ptr<qrpc::RpcService> auth) { auth_ = std::move(auth); }
  void set_plugins(std::shared_ptr<qrpc::RpcService> plugins) { plugins_ = std::move(plugins); }
  void set_voice(std::shared_ptr<qrpc::RpcService> voice) { voice_ = std::move(voice); }
  void set_acp(std::shared_ptr<qrpc::RpcService> acp) { acp_ = std::move(acp); }
  void set_cloud(std::shared_ptr<qrpc::RpcService> cloud) { cloud_ = std::move(cloud); }
  void set_device_stats(std::shared_ptr<qrpc::RpcService> stats) { device_stats_ = std::move(stats); }
  void set_links(std::shared_ptr<LinkCache> links) { links_ = std::move(links); }
  void set_command_followers(std::shared_ptr<CommandFollowers> f) { followers_ = std::move(f); }
  void set_installing(std::shared_ptr<InstallRegistry> r) { installing_ = std::move(r); }

  // --- RpcService ---------------------------------------------------------
  Async handle(std::string method, json::Value params) override;

  // --- what handlers share ------------------------------------------------
  const std::string& device_id() const noexcept { return parts_.device_id; }
  const Parts& parts() const noexcept { return parts_; }
  const std::vector<std::string>& capabilities() const noexcept { return capabilities_; }
  const std::shared_ptr<LinkCache>& links() const noexcept { return links_; }
  // The registry's chats; an unwired or unreadable registry gives the error.
  std::expected<std::vector<proto::Chat>, EngineError> read_chats() const;
  std::expected<std::vector<proto::Device>, EngineError> read_devices() const;
  // The folder where commands of chats without a folder of their own run.
  std::filesystem::path scratch_dir() const { return parts_.data_dir / "scratch"; }

  // The sign-in service, or "auth unavailable".
  std::expected<std::shared_ptr<qrpc::RpcService>, qrpc::RpcError> auth() const;
  // "cloud" always; otherwise a device whose registry row lists "cloud-account".
  bool is_cloud_account_device(std::string_view device_id) const;
  // A space of this device, or "Project space not found" / "Project space
  // belongs to another device" / the read error's text.
  std::expected<proto::Space, qrpc::RpcError> local_space(std::string_view space_id) const;
  // The uploads root, HOME (absent when unset or empty) and the build id.
  struct Places {
    std::filesystem::path uploads_root;
    std::optional<std::string> home;
    std::optional<std::string> build_id;
  };
  Places places() const;
  // The install registry.
  std::expected<InstallRegistry::Installing, qrpc::RpcError> begin_install(proto::HarnessId harness);
  void cancel_install(proto::HarnessId harness);

  // After a forwarded or local "RunCommand" answered with a value: an
  // agent's command is shown among its chat's background tasks and its
  // device's commands are followed.
  void follow_forwarded_command(const std::optional<std::string>& target, const json::Value& reply) const;

 private:
  Async dispatch(std::string method, json::Value params);
  Async forward_step(const std::string& target, std::string method, json::Value params);
  Async table_step(std::string method, json::Value params);

  Parts parts_;
  std::vector<std::string> capabilities_;
  std::unordered_map<std::string_view, Handler> handlers_;
  std::shared_ptr<qrpc::RpcService> auth_, plugins_, voice_, acp_, cloud_, device_stats_;
  std::shared_ptr<LinkCache> links_;
  std::shared_ptr<CommandFollowers> followers_;
  std::shared_ptr<InstallRegistry> installing_ = InstallRegistry::create();
};

// The error of a method whose owner is not built yet:
// "capability error: not built yet: <area>".
[[nodiscard]] qrpc::RpcError not_built(std::string_view area);

}  // namespace quarn::engine::rpc
