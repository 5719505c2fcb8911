// Shared pieces of the RPC surface's tests: a runtime on a manual clock, a
// registry held in memory, and device links to other in-process engines.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/parse.h"
#include "engine/rpc/engine_rpc.h"
#include "proto/entities.h"
#include "rpc/client.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace quarn::engine::rpc::testing {

inline json::Value js(std::string_view text) { return *json::parse_value(text); }

inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// The registry's rows, set by the test.
class MemoryRegistry final : public RegistryReader {
 public:
  std::expected<std::vector<proto::Chat>, EngineError> read_chats() const override {
    std::lock_guard lock(mu);
    if (broken) return std::unexpected(EngineError::other("registry unreadable"));
    return chats;
  }
  std::expected<std::vector<proto::Device>, EngineError> read_devices() const override {
    std::lock_guard lock(mu);
    if (broken) return std::unexpected(EngineError::other("registry unreadable"));
    return devices;
  }
  std::expected<std::optional<proto::Space>, EngineError> read_space(std::string_view id) const override {
    std::lock_guard lock(mu);
    for (const auto& s : spaces)
      if (s.id == id) return s;
    return std::nullopt;
  }
  void add_chat(std::string id, std::string device, std::optional<proto::ChatConfig> config = std::nullopt,
                std::optional<std::string> cwd = std::nullopt) {
    proto::Chat c;
    c.id = std::move(id);
    c.device_id = std::move(device);
    if (config) c.config = *config;
    c.cwd = std::move(cwd);
    std::lock_guard lock(mu);
    chats.push_back(std::move(c));
  }

  mutable std::mutex mu;
  bool broken = false;
  std::vector<proto::Chat> chats;
  std::vector<proto::Device> devices;
  std::vector<proto::Space> spaces;
};

// Links to engines served in this process; counts dials.
class MemoryLinks final : public LinkCache {
 public:
  explicit MemoryLinks(rt::Handle rt) : rt_(std::move(rt)) {}
  void add(std::string device, qrpc::ServicePtr service) { services_[std::move(device)] = std::move(service); }

  boost::asio::awaitable<std::expected<std::shared_ptr<qrpc::RpcClient>, qrpc::RpcError>> client(
      std::string device) override {
    std::lock_guard lock(mu_);
    if (auto it = cached_.find(device); it != cached_.end()) co_return it->second;
    auto svc = services_.find(device);
    if (svc == services_.end()) co_return std::unexpected(qrpc::RpcError::plain("no route to " + device));
    ++dials;
    auto c = std::make_shared<qrpc::RpcClient>(qrpc::memory_client(rt_, svc->second));
    cached_[device] = c;
    co_return c;
  }
  void invalidate(std::string_view device) override {
    std::lock_guard lock(mu_);
    cached_.erase(std::string(device));
  }

  std::atomic<int> dials{0};

 private:
  rt::Handle rt_;
  std::mutex mu_;
  std::map<std::string, qrpc::ServicePtr> services_;
  std::map<std::string, std::shared_ptr<qrpc::RpcClient>> cached_;
};

class RpcSurfaceTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 4, .blocking_threads = 2, .clock = clock}};
  rt::Handle handle() const { return runtime.handle(); }

  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    return rt::block_on(runtime.handle(), std::move(body));
  }

  std::shared_ptr<MemoryRegistry> registry = std::make_shared<MemoryRegistry>();

  std::shared_ptr<EngineRpc> engine(std::string device_id = "d1") {
    return std::make_shared<EngineRpc>(EngineRpc::Parts{.device_id = std::move(device_id), .registry = registry});
  }

  // One call through an in-process client; the error's wire text or the value's JSON text.
  std::expected<json::Value, std::string> call(const qrpc::ServicePtr& svc, std::string method,
                                               std::string_view params = "null") {
    auto client = qrpc::memory_client(handle(), svc);
    auto r = run(client.call(std::move(method), js(params)));
    if (!r) return std::unexpected(r.error().message());
    return std::move(*r);
  }
};

}  // namespace quarn::engine::rpc::testing
