// HarnessError: the one error type of the harness layer.
//
// Every fallible harness operation (finding or starting an agent program,
// installing an adapter, discovering models, a JSON-RPC request, each item of
// a running turn's event channel) fails with a HarnessError. Its message() is
// the display text shown to the person and written to the log:
//
//   HarnessError::protocol("initialize: app-server exited before responding").message()
//       == "harness protocol error: initialize: app-server exited before responding"
//
// A HarnessError owns what it carries; it is a plain value that may be moved
// between threads.
#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "harness/catalog_failure.h"

namespace quarn::harness {

// An operating-system I/O error: its code, and the text it displays as (the
// code's own message when no text was given).
struct IoError {
  std::error_code code;
  std::string description;

  [[nodiscard]] std::string message() const { return description.empty() ? code.message() : description; }
  // The error kinds the harness layer branches on.
  [[nodiscard]] bool is_not_found() const { return code == std::errc::no_such_file_or_directory; }
  [[nodiscard]] bool is_timed_out() const { return code == std::errc::timed_out; }

  friend bool operator==(const IoError&, const IoError&) = default;
};

class HarnessError {
 public:
  // The six kinds, in their fixed order.
  enum class Kind : std::uint8_t { BinaryNotFound, Protocol, AdapterInstall, ModelDiscovery, Io, Other };

  // "harness binary not found: <text>".
  [[nodiscard]] static HarnessError binary_not_found(std::string text);
  // "harness protocol error: <text>".
  [[nodiscard]] static HarnessError protocol(std::string text);
  // "adapter install failed: <text>".
  [[nodiscard]] static HarnessError adapter_install(std::string text);
  // "model discovery <code>: <message>".
  [[nodiscard]] static HarnessError discovery(CatalogFailure failure);
  // "io: <error>".
  [[nodiscard]] static HarnessError io(IoError error);
  [[nodiscard]] static HarnessError io(std::error_code code, std::string description = {});
  // The text alone.
  [[nodiscard]] static HarnessError other(std::string text);

  [[nodiscard]] Kind kind() const { return kind_; }
  // The message text of the four text kinds (empty for the others).
  [[nodiscard]] const std::string& text() const;
  // The carried failure of a ModelDiscovery error, else null.
  [[nodiscard]] const CatalogFailure* catalog_failure() const { return std::get_if<CatalogFailure>(&payload_); }
  // The underlying cause: the I/O error of an Io error; none for every other kind.
  [[nodiscard]] const IoError* cause() const { return std::get_if<IoError>(&payload_); }

  // The display text.
  [[nodiscard]] std::string message() const;

  friend bool operator==(const HarnessError&, const HarnessError&) = default;

 private:
  HarnessError(Kind kind, std::variant<std::string, CatalogFailure, IoError> payload)
      : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  std::variant<std::string, CatalogFailure, IoError> payload_;
};

}  // namespace quarn::harness
