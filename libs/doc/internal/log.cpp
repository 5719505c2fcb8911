#include "doc/internal/log.h"

#include <spdlog/logger.h>

#include "proto/redact.h"

namespace quarn::doc::internal {

void warn(std::string_view message, std::initializer_list<log::Field> fields) {
  static const auto lg = log::logger("quarn_doc::schema");
  lg->warn(log::event(message, fields));
}

void warn_on(std::string_view target, std::string_view message, std::initializer_list<log::Field> fields) {
  log::logger(target)->warn(log::event(message, fields));
}

void info_on(std::string_view target, std::string_view message, std::initializer_list<log::Field> fields) {
  log::logger(target)->info(log::event(message, fields));
}

std::string quoted_content(std::string_view text) { return proto::redact_text(text); }

}  // namespace quarn::doc::internal
