// Shared helpers of the RPC core's tests: a runtime on a manual clock, a
// captured log of the library's targets, and small scripted services.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "base/json/parse.h"
#include "base/testing/captured_log.h"
#include "rpc/service.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace quarn::rpc::testing {

inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

inline json::Value parse(std::string_view text) { return *json::parse_value(text); }

// Collects what the RPC core logs while it lives.
class CapturedLog : public ::quarn::testing::CapturedLog {
 public:
  CapturedLog()
      : ::quarn::testing::CapturedLog({"quarn::rpc::server", "quarn::rpc::client", "quarn::rpc::caller", "quarn::rpc::ipc_auth"}) {}
};

// A service made of one function.
class FnService final : public RpcService {
 public:
  using Fn = std::function<boost::asio::awaitable<HandleResult>(std::string, json::Value)>;
  explicit FnService(Fn fn) : fn_(std::move(fn)) {}
  boost::asio::awaitable<HandleResult> handle(std::string method, json::Value params) override {
    return fn_(std::move(method), std::move(params));
  }

 private:
  Fn fn_;
};

inline ServicePtr service(FnService::Fn fn) { return std::make_shared<FnService>(std::move(fn)); }

// A runtime on a manual clock for one test.
class RuntimeTest : public ::testing::Test {
 protected:
  // Made before and dropped after the runtime, so no task logs into a
  // sink that is being removed.
  CapturedLog log;
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 4, .blocking_threads = 2, .clock = clock}};
  rt::Handle handle() const { return runtime.handle(); }

  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    return rt::block_on(runtime.handle(), std::move(body));
  }
};

}  // namespace quarn::rpc::testing
