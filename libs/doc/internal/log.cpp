#include "doc/internal/log.h"

#include <spdlog/logger.h>

namespace quarn::doc::internal {

void warn(std::string_view message, std::initializer_list<log::Field> fields) {
  static const auto lg = log::logger("quarn::doc");
  lg->warn(log::event(message, fields));
}

void warn_on(std::string_view target, std::string_view message, std::initializer_list<log::Field> fields) {
  log::logger(target)->warn(log::event(message, fields));
}

void info_on(std::string_view target, std::string_view message, std::initializer_list<log::Field> fields) {
  log::logger(target)->info(log::event(message, fields));
}

}  // namespace quarn::doc::internal
