#include "engine/core/io_error.h"

#include <cstring>

#include <fmt/format.h>

namespace quarn::engine::core {

IoError IoError::from_errno(int errno_value) {
  const std::error_code code(errno_value, std::generic_category());
  return IoError{code, fmt::format("{} (os error {})", code.message(), errno_value)};
}

IoError IoError::other(std::string text) { return IoError{{}, std::move(text)}; }

}  // namespace quarn::engine::core
