// The log target of the sessions engine: "quarn_engine::sessions".
#pragma once

#include <memory>

#include <spdlog/spdlog.h>

#include "base/log/logger.h"

namespace quarn::engine::sessions::internal {

inline const std::shared_ptr<spdlog::logger>& sessions_log() {
  static const auto lg = log::logger("quarn_engine::sessions");
  return lg;
}

}  // namespace quarn::engine::sessions::internal
