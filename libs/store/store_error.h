// The error of every fallible operation of the documents store.
//
// `Sqlite` carries SQLite's extended result code and its own text and shows
// as "sqlite: " and that text; `Io` carries an operating-system or data error
// and shows as "io: " and its text. SQLite errors reach a StoreError only
// through the corruption note (recovery.h), which flags a damaged file.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace quarn::store {

struct StoreError {
  enum class Kind { Sqlite, Io };
  Kind kind = Kind::Sqlite;
  // SQLite's extended result code (Sqlite), or the errno value (Io; 0 for
  // invalid data).
  int code = 0;
  std::string detail;
  std::string context;

  [[nodiscard]] std::string message() const;
  void add_context(std::string_view step) { base::prepend_context(context, step); }
  // The SQLite error reports a damaged or foreign file.
  [[nodiscard]] bool is_corruption() const;

  [[nodiscard]] static StoreError io(const std::error_code& ec);
  // An I/O error of the kind "invalid data" with the given text.
  [[nodiscard]] static StoreError invalid_data(std::string text);
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

}  // namespace quarn::store
