// The engine's real services (documents store, workspace host, sessions
// engine, run driver, mock agent) opened on a temporary data directory, and
// an engine RPC service with the arms under test installed, called in
// process.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/json/parse.h"
#include "base/json/writer.h"
#include "base/testing/temp_dir.h"
#include "engine/assembly/services.h"
#include "engine/rpc/engine_rpc.h"
#include "rpc/client.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace quarn::engine::rpc::testing {

inline constexpr std::string_view kThisDevice = "dev-a";

// The registry as the dispatcher reads it: the workspace host's replica.
class HostReader final : public RegistryReader {
 public:
  explicit HostReader(workspace_host::WorkspaceHost host) : host_(std::move(host)) {}
  std::expected<std::vector<proto::Chat>, EngineError> read_chats() const override { return host_.read_chats(); }
  std::expected<std::vector<proto::Device>, EngineError> read_devices() const override { return host_.read_devices(); }
  std::expected<std::optional<proto::Space>, EngineError> read_space(std::string_view id) const override {
    return host_.space(id);
  }

 private:
  workspace_host::WorkspaceHost host_;
};

// The mock agent alone: probing real agent programs reads the login shell's
// environment, which tests must not wait for.
inline harnesses::PlatformAdapters mock_only() {
  harnesses::PlatformAdapters adapters = assembly::default_adapters();
  adapters.rows.clear();
  adapters.prewarm = [] {};
  return adapters;
}

inline boost::asio::awaitable<std::shared_ptr<assembly::EngineServices>> open_on_runtime(std::filesystem::path dir) {
  auto opened = assembly::open_services({.data_dir = std::move(dir),
                                          .device_id = std::string(kThisDevice),
                                          .device_name = "Laptop",
                                          .default_harness = proto::HarnessId::Kind::Mock,
                                          .adapters = mock_only(),
                                          .env = {}});
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
  co_return opened ? std::move(*opened) : nullptr;
}

inline boost::asio::awaitable<void> close_on_runtime(std::shared_ptr<assembly::EngineServices> services) {
  auto closing = assembly::close_services(std::move(services));
  co_await std::move(closing);
}

using Installer = std::function<void(EngineRpc&, const Services&)>;

class ArmsTest : public ::testing::Test {
 protected:
  ArmsTest() = default;
  // A suite whose runtime timers run on `clock` (a manual clock the test moves).
  explicit ArmsTest(std::shared_ptr<rt::Clock> clock)
      : runtime{rt::RuntimeOptions{.worker_threads = 4, .blocking_threads = 2, .clock = std::move(clock)}} {}

  void SetUp() override {
    services = run(open_on_runtime(dir.path()));
    ASSERT_NE(services, nullptr);
    service = std::make_shared<EngineRpc>(EngineRpc::Parts{
        .device_id = std::string(kThisDevice),
        .registry = std::make_shared<HostReader>(*services->workspace),
        .data_dir = dir.path(),
        .uploads_root = dir.path() / "uploads",
        .build_id = std::string("test-build"),
    });
    for (const Installer& install : installers()) install(*service, *services);
  }
  void TearDown() override {
    if (services) run(close_on_runtime(services));
    services.reset();
    // The services are closed: what still runs (watch loops of the hosts)
    // is ended at once instead of after the runtime's grace period.
    runtime.shutdown(std::chrono::milliseconds(0));
  }
  // The arms this suite installs.
  virtual std::vector<Installer> installers() const = 0;

  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    return rt::block_on(runtime.handle(), std::move(body));
  }

  // One call; the error's wire text or the value's JSON text.
  std::expected<std::string, std::string> call(std::string method, std::string_view params = "null") {
    auto client = qrpc::memory_client(runtime.handle(), service);
    auto r = run(client.call(std::move(method), *json::parse_value(params)));
    if (!r) return std::unexpected(r.error().message());
    return json::write(*r);
  }
  // The error text of a call that must fail.
  std::string error_of(std::string method, std::string_view params) {
    auto r = call(std::move(method), params);
    EXPECT_FALSE(r) << "answered " << (r ? *r : "");
    return r ? std::string() : r.error();
  }

  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 4, .blocking_threads = 2}};
  ::quarn::testing::TempDir dir;
  std::shared_ptr<assembly::EngineServices> services;
  std::shared_ptr<EngineRpc> service;
};

}  // namespace quarn::engine::rpc::testing
