// The library's warnings: structured events on the "quarn_doc::schema" logger.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/log/logger.h"

namespace quarn::doc::internal {

void warn(std::string_view message, std::initializer_list<log::Field> fields);

// Events on the logger of another target of the library ("quarn_doc::registry").
void warn_on(std::string_view target, std::string_view message, std::initializer_list<log::Field> fields);
void info_on(std::string_view target, std::string_view message, std::initializer_list<log::Field> fields);

// A field text that may quote document content (a read error names the value
// it refused): secrets in it are redacted before it reaches the log.
[[nodiscard]] std::string quoted_content(std::string_view text);

}  // namespace quarn::doc::internal
