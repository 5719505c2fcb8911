#include "engine/assembly/engine.h"

#include <unistd.h>

#include <csignal>
#include <system_error>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "agentproc/registry.h"
#include "agentproc/sweep.h"
#include "base/json/codec.h"
#include "base/log/logger.h"
#include "engine/assembly/headless_rpc.h"
#include "engine/assembly/queue_wiring.h"
#include "engine/assembly/services.h"
#include "engine/rpc/chat_command_arms.h"
#include "engine/rpc/harness_arms.h"
#include "engine/rpc/list_arms.h"
#include "engine/rpc/mutate_arms.h"
#include "engine/rpc/status_arms.h"
#include "engine/rpc/tool_blob.h"
#include "engine/rpc/upload_arms.h"
#include "engine/core/build_info.h"
#include "engine/core/data_dir.h"
#include "engine/core/device_id.h"
#include "engine/core/instance_lock.h"
#include "engine/rpc/engine_rpc.h"
#include "engine/workspace_host/workspace_host.h"
#include "proto/entities.h"
#include "rpc/ws.h"
#include "rt/channel.h"
#include "rt/executor.h"
#include "rt/select.h"
#include "rt/task.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarn::engine {
namespace {

namespace fs = std::filesystem;
using core::EngineError;

const std::shared_ptr<spdlog::logger>& engine_log() {
  static const auto lg = log::logger("quarn_engine::engine");
  return lg;
}

// The registry as the RPC surface reads it.
class HostRegistry final : public rpc::RegistryReader {
 public:
  explicit HostRegistry(workspace_host::WorkspaceHost host) : host_(std::move(host)) {}
  std::expected<std::vector<proto::Chat>, EngineError> read_chats() const override { return host_.read_chats(); }
  std::expected<std::vector<proto::Device>, EngineError> read_devices() const override {
    return host_.read_devices();
  }
  std::expected<std::optional<proto::Space>, EngineError> read_space(std::string_view id) const override {
    return host_.space(id);
  }

 private:
  workspace_host::WorkspaceHost host_;
};

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown-device";
  return buf;
}

// Waits for SIGINT or SIGTERM.
boost::asio::awaitable<void> termination_signal() {
  boost::asio::signal_set signals(rt::io_executor(rt::Handle::current()), SIGINT, SIGTERM);
  (void)co_await signals.async_wait(boost::asio::use_awaitable);
}

// Start-up is done: waiting resumptions of interrupted turns may go.
void mark_started(sessions::Inner& inner) {
  inner.start_flags[0].store(1, std::memory_order_release);
  inner.start_flags[1].store(1, std::memory_order_release);
  inner.start_notify.notify_waiters();
}

}  // namespace

boost::asio::awaitable<std::expected<void, EngineError>> Engine::run(EngineConfig config, EngineEvents events) {
  const rt::Handle handle = rt::Handle::current();
  const core::DataDir dir(config.data_dir);

  // The lock comes before anything else is written, so a refused second start
  // leaves the running engine's files (its tokens above all) alone.
  std::error_code ec;
  fs::create_directories(dir.root(), ec);
  if (ec) co_return std::unexpected(EngineError::io_errno(ec.value()));
  auto lock = core::InstanceLock::acquire(dir.root());
  if (!lock) co_return std::unexpected(std::move(lock.error()));
  if (auto made = dir.create(); !made) co_return std::unexpected(std::move(made.error()));

  auto device_id = core::load_or_create_device_id(dir.root());
  if (!device_id) co_return std::unexpected(std::move(device_id.error()));
  agentproc::registry::Attachment agents = agentproc::registry::attach(dir.root());
  agentproc::registry::sweep_in_background(dir.root());
  if (fs::exists(dir.root() / "session.json", ec)) {
    engine_log()->info(log::event("a saved session is left unused: this engine runs local-only", {}));
  }

  auto opened = assembly::open_services({.data_dir = dir.root(),
                                          .device_id = *device_id,
                                          .device_name = host_name(),
                                          .default_harness = config.harness,
                                          .adapters = std::nullopt,
                                          .env = {}});
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::shared_ptr<assembly::EngineServices> services = std::move(*opened);

  // Turns a crash or the last shutdown cut off are closed before any client
  // sees the chats; their resumptions wait for the start to finish.
  auto recovering = assembly::recover_interrupted_turns(services);
  auto recovered = co_await std::move(recovering);
  if (!recovered) {
    engine_log()->warn(log::event("start-up recovery failed", {{"error", recovered.error()}}));
  } else if (*recovered > 0) {
    engine_log()->info(log::event("recovered interrupted turns", {{"chats", *recovered}}));
  }

  auto service = std::make_shared<rpc::EngineRpc>(rpc::EngineRpc::Parts{
      .device_id = *device_id,
      .registry = std::make_shared<HostRegistry>(*services->workspace),
      .data_dir = dir.root(),
      .uploads_root = dir.uploads(),
      .cursor_sdk_version = std::nullopt,
      .build_id = core::build_id(),
      .cloud_enabled = false,
  });
  rpc::install_list_arms(*service, *services);
  rpc::install_mutate_arms(*service, *services);
  rpc::install_status_arms(*service, *services);
  rpc::install_harness_arms(*service, *services);
  rpc::install_chat_command_arms(*service, *services);
  rpc::install_tool_blob_arm(*service, *services);
  assembly::install_queue_rpc(*service, *services);
  const dochost::DocHost docs = *services->docs;
  rpc::install_upload_arms(*service, rpc::UploadArmDeps{.store = services->uploads,
                                                        .kick_drains = [docs] { docs.kick_drains(); },
                                                        .sessions = services->sessions});
  auto [stop_tx, stop_rx] = rt::unbounded<std::monostate>();
  auto headless = std::make_shared<HeadlessRpc>(service, stop_tx);

  // Tokens first: every start writes new ones.
  auto tokens = ::quarn::rpc::issue_tokens(dir.root());
  if (!tokens) co_return std::unexpected(EngineError::other("IPC tokens not written: " + tokens.error().message()));
  auto listener = ::quarn::rpc::Listener::bind(handle, config.ipc_port);
  if (!listener) co_return std::unexpected(EngineError::other(listener.error()));
  const std::uint16_t port = listener->port();
  // Held while the engine serves; ended first at shutdown (and on any way out).
  std::optional<rt::AbortOnDrop> serving;
  serving.emplace(
      rt::spawn(handle, ::quarn::rpc::serve_ws_listener_scoped(std::move(*listener), *tokens, headless)).abort_handle());
  engine_log()->info(log::event("IPC server listening", {{"port", port}}));
  if (events.listening) events.listening(port);
  services->sessions->inner().ipc_port.store(port, std::memory_order_release);
  mark_started(services->sessions->inner());

  // Until "StopEngine", SIGINT or SIGTERM.
  auto signal = rt::spawn(handle, termination_signal());
  auto signalled = signal.done_source();
  auto asked = stop_rx.recv_source(rt::OnClosed::counts);
  (void)co_await rt::select_biased(*signalled, asked);
  signal.abort();
  engine_log()->info(log::event("engine stopping", {}));

  serving.reset();  // no new requests while the engine winds down
  auto closing = assembly::close_services(services);
  co_await std::move(closing);
  engine_log()->info(log::event("engine stopped", {}));
  co_return std::expected<void, EngineError>{};
}

}  // namespace quarn::engine
