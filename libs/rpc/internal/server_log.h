// The log target of the local RPC server and its WebSocket accept loop.
#pragma once

#include <memory>

#include <spdlog/spdlog.h>

#include "base/log/logger.h"

namespace quarn::rpc::internal {

inline const std::shared_ptr<spdlog::logger>& server_log() {
  static const auto logger = log::logger("quarn::rpc::server");
  return logger;
}

}  // namespace quarn::rpc::internal
