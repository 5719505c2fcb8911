#include "doc/internal/log.h"

#include <spdlog/logger.h>

namespace quarn::doc::internal {

void warn(std::string_view message, std::initializer_list<log::Field> fields) {
  static const auto lg = log::logger("quarn::doc");
  lg->warn(log::event(message, fields));
}

}  // namespace quarn::doc::internal
