// The state one JSON-RPC line client shares between its handles and its
// writer and reader tasks. Included only by rpc_client.cpp (requests and
// answers) and rpc_client_io.cpp (the tasks and all of the client's Asio I/O).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "harness/jsonrpc.h"
#include "harness/rpc_client.h"
#include "rt/cancel.h"
#include "rt/channel.h"

namespace spdlog {
class logger;
}

namespace quarn::harness::jsonrpc::internal {

inline constexpr std::string_view kStdinClosed = "app-server stdin closed";

const std::shared_ptr<spdlog::logger>& rpc_log();

struct VoiceRouter {
  rt::Sender<Incoming> tx;
  std::shared_ptr<std::atomic<bool>> closed;
  std::function<void()> stop_hook;
};

struct VoiceSlot {
  std::mutex mu;
  std::optional<VoiceRouter> router;
};

struct ClientShared {
  std::atomic<std::int64_t> next_id{0};
  std::shared_ptr<PendingTable> pending = std::make_shared<PendingTable>();
  rt::Sender<std::string> lines;
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<VoiceSlot> voice = std::make_shared<VoiceSlot>();
  rt::CancellationToken stop;
};

}  // namespace quarn::harness::jsonrpc::internal
