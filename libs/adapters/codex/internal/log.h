// The adapter's log target.
#pragma once

#include <memory>

#include <spdlog/spdlog.h>

#include "base/log/logger.h"

namespace quarn::codex::internal {

inline const std::shared_ptr<spdlog::logger>& logger() {
  static const auto lg = log::logger("quarn_harness::codex");
  return lg;
}

}  // namespace quarn::codex::internal
