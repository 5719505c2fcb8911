#include "engine/core/data_dir.h"

namespace quarn::engine::core {

std::expected<void, EngineError> DataDir::create() const {
  namespace fs = std::filesystem;
  for (const auto& dir : {root_, journals(), scratch()}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(EngineError::io_errno(ec.value()));
  }
  // Attachments are the person's files: nobody else on the machine reads them.
  std::error_code ec;
  if (fs::create_directory(uploads(), ec)) {
    fs::permissions(uploads(), fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  if (ec) return std::unexpected(EngineError::io_errno(ec.value()));
  return {};
}

}  // namespace quarn::engine::core
