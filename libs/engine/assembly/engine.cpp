#include "engine/assembly/engine.h"

#include <unistd.h>

#include <csignal>
#include <system_error>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "adapters/claude/claude_harness.h"
#include "adapters/codex/codex_harness.h"
#include "adapters/mock/mock_harness.h"
#include "agentproc/registry.h"
#include "agentproc/sweep.h"
#include "base/json/codec.h"
#include "base/log/logger.h"
#include "engine/assembly/headless_rpc.h"
#include "engine/commands/commands.h"
#include "engine/core/build_info.h"
#include "engine/core/data_dir.h"
#include "engine/core/device_id.h"
#include "engine/core/instance_lock.h"
#include "engine/harnesses/platform.h"
#include "engine/rpc/engine_rpc.h"
#include "engine/workspace_host/workspace_host.h"
#include "proto/entities.h"
#include "rpc/ws.h"
#include "rt/channel.h"
#include "rt/executor.h"
#include "rt/select.h"
#include "rt/task.h"
#include "store/docs_store.h"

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

void install_handlers(rpc::EngineRpc& service) {
  service.set_handler("EngineReady", [](rpc::EngineRpc&, std::string_view, json::Value) -> rpc::Async {
    co_return ::quarn::rpc::RpcReply::value(json::Object{{"ready", true}});
  });
  service.set_handler("EngineInfo", [](rpc::EngineRpc& e, std::string_view, json::Value) -> rpc::Async {
    proto::EngineInfo info;
    info.device_id = e.device_id();
    info.workspace_scope = proto::WorkspaceScope::kLocal;  // no product sign-in: always local-only
    info.cursor_sdk_version = e.parts().cursor_sdk_version;
    info.capabilities = e.capabilities();
    info.build = e.parts().build_id;
    co_return ::quarn::rpc::RpcReply::value(json::Codec<proto::EngineInfo>::write(info));
  });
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

  auto store = store::DocsStore::open(dir.docs_db());
  if (!store) co_return std::unexpected(EngineError::store(store.error().message()));
  workspace_host::HostConfig host_config{.device_id = *device_id,
                                         .device_name = host_name(),
                                         .platform = "linux",
                                         .org_id = "",
                                         .user_id = "",
                                         .edge = std::nullopt,
                                         .local_only = true};
  auto workspace = workspace_host::WorkspaceHost::open(*store, std::move(host_config));
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));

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
  auto registry = harnesses::registry_for_platform("linux", std::move(adapters));
  registry->load_prefs(dir.root());

  commands::Commands commands(handle);
  commands.follow_chats(workspace->chats_watch());

  auto service = std::make_shared<rpc::EngineRpc>(rpc::EngineRpc::Parts{
      .device_id = *device_id,
      .registry = std::make_shared<HostRegistry>(*workspace),
      .data_dir = dir.root(),
      .uploads_root = dir.root() / "uploads",
      .cursor_sdk_version = std::nullopt,
      .build_id = core::build_id(),
      .cloud_enabled = false,
  });
  install_handlers(*service);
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

  // Until "StopEngine", SIGINT or SIGTERM.
  auto signal = rt::spawn(handle, termination_signal());
  auto signalled = signal.done_source();
  auto asked = stop_rx.recv_source(rt::OnClosed::counts);
  (void)co_await rt::select_biased(*signalled, asked);
  signal.abort();
  engine_log()->info(log::event("engine stopping", {}));

  serving.reset();  // no new requests while the engine winds down
  co_await commands.stop_all();
  workspace->shutdown();
  engine_log()->info(log::event("engine stopped", {}));
  co_return std::expected<void, EngineError>{};
}

}  // namespace quarn::engine
