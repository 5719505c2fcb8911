// The library's warnings: structured events on the "quarn::doc" logger.
#pragma once

#include <initializer_list>
#include <string_view>

#include "base/log/logger.h"

namespace quarn::doc::internal {

void warn(std::string_view message, std::initializer_list<log::Field> fields);

// Events on the logger of another target of the library ("quarn::doc::registry").
void warn_on(std::string_view target, std::string_view message, std::initializer_list<log::Field> fields);
void info_on(std::string_view target, std::string_view message, std::initializer_list<log::Field> fields);

}  // namespace quarn::doc::internal
