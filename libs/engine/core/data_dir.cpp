#include "engine/core/data_dir.h"

namespace quarn::engine::core {

std::expected<void, EngineError> DataDir::create() const {
  for (const auto& dir : {root_, journals(), scratch()}) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(EngineError::io_errno(ec.value()));
  }
  return {};
}

}  // namespace quarn::engine::core
