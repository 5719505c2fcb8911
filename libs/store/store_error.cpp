#include "store/store_error.h"

#include <sqlite3.h>

namespace quarn::store {

std::string StoreError::message() const {
  std::string text = kind == Kind::Sqlite ? "sqlite: " : "io: ";
  text += detail;
  return base::with_context_prefix(context, text);
}

bool StoreError::is_corruption() const {
  if (kind != Kind::Sqlite) return false;
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

StoreError StoreError::io(const std::error_code& ec) {
  // The system's text and its number, as the engine shows OS errors.
  std::string text = ec.message();
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    text += " (os error " + std::to_string(ec.value()) + ")";
  return StoreError{Kind::Io, ec.value(), std::move(text), {}};
}

StoreError StoreError::invalid_data(std::string text) { return StoreError{Kind::Io, 0, std::move(text), {}}; }

}  // namespace quarn::store
