// IoError: an operating-system I/O failure as the engine reports it.
//
// Its text is the system's sentence followed by the error number, as in
// "No such file or directory (os error 2)"; failures the engine detects itself
// ("failed to write whole buffer") carry their own sentence and no number.
// A plain value; copy freely.
#pragma once

#include <string>
#include <system_error>

namespace quarn::engine::core {

struct IoError {
  std::error_code code;  // empty for failures of the engine's own
  std::string text;

  // The failure `errno_value` of a system call.
  [[nodiscard]] static IoError from_errno(int errno_value);
  // A failure of the engine's own with its sentence.
  [[nodiscard]] static IoError other(std::string text);

  [[nodiscard]] const std::string& message() const { return text; }
  [[nodiscard]] bool is_not_found() const { return code == std::errc::no_such_file_or_directory; }

  friend bool operator==(const IoError&, const IoError&) = default;
};

}  // namespace quarn::engine::core
