// JournalError: how an operation of the run journal failed.
//
//   Io   "io: " and the I/O error's text (opening, reading or writing a file)
//   Json "json: " and the JSON error's text (a line that can't be encoded or decoded)
//
// A plain value; copy freely.
#pragma once

#include <string>
#include <variant>

#include "engine/core/io_error.h"

namespace quarn::engine::sessions {

struct JournalError {
  struct Io {
    core::IoError error;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct Json {
    std::string text;
    friend bool operator==(const Json&, const Json&) = default;
  };
  std::variant<Io, Json> value;

  [[nodiscard]] static JournalError io(core::IoError error) { return JournalError{Io{std::move(error)}}; }
  [[nodiscard]] static JournalError json(std::string text) { return JournalError{Json{std::move(text)}}; }

  [[nodiscard]] bool is_io() const { return std::holds_alternative<Io>(value); }
  // The display text.
  [[nodiscard]] std::string message() const {
    if (const auto* io = std::get_if<Io>(&value)) return "io: " + io->error.text;
    return "json: " + std::get<Json>(value).text;
  }

  friend bool operator==(const JournalError&, const JournalError&) = default;
};

}  // namespace quarn::engine::sessions
