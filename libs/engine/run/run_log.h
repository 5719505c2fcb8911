// The run driver's logger (target "quarn::engine::run").
#pragma once

#include <memory>

#include <spdlog/spdlog.h>

#include "base/log/logger.h"

namespace quarn::engine::run {

inline const std::shared_ptr<spdlog::logger>& run_log() {
  static const auto logger = log::logger("quarn::engine::run");
  return logger;
}

}  // namespace quarn::engine::run
