// The error of a mode or command as the process reports it.
//
// A `CommandError` holds the sentence meant for the person and the chain of
// underlying causes, outermost first. The process entry prints it after
// "Error: "; `report` gives that text:
//
//   CommandError("could not install the service").caused_by("permission denied")
//   -> "could not install the service\n\nCaused by:\n    permission denied"
//
// Other components' errors become one with `CommandError::from(error)`.
//
// Plain value type; thread-compatible.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarn::cli {

class CommandError {
 public:
  explicit CommandError(std::string message) : message_(std::move(message)) {}

  // The error of any component, by the sentence meant for the person.
  template <base::PersonReadableError E>
  static CommandError from(const E& error) {
    return CommandError(std::string(error.message()));
  }

  // The error of a command whose body is not part of this build yet.
  static CommandError not_built(std::string_view command);

  // Adds an underlying cause below those already given.
  CommandError& caused_by(std::string cause) & {
    causes_.push_back(std::move(cause));
    return *this;
  }
  CommandError&& caused_by(std::string cause) && {
    causes_.push_back(std::move(cause));
    return std::move(*this);
  }

  // Wraps the error in an outer step: `step` becomes the message and the
  // previous message the first cause (so QUARN_TRY_CONTEXT works with it).
  void add_context(std::string_view step) {
    causes_.insert(causes_.begin(), std::move(message_));
    message_ = std::string(step);
  }

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

// Success, or the error the process entry reports.
using CommandResult = std::expected<void, CommandError>;

// The message, then, when there are causes, an empty line, "Caused by:" and
// the causes indented by four spaces (numbered from 0 when there are several).
[[nodiscard]] std::string report(const CommandError& error);

}  // namespace quarn::cli
