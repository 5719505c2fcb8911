// Model-discovery failures and their four codes.
//
// A CatalogFailure is what a failed model discovery leaves in a harness's
// model catalog. `CatalogFailure::classify` sorts any HarnessError into a code
// by its kind and by the words of its display text:
//
//   CatalogFailure::classify(HarnessError::protocol("HTTP 403 from server"))
//       == CatalogFailureCode::AuthRequired
//
// Plain values: copy freely; the functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quarn::harness {

class HarnessError;

// Why model discovery failed; the order and the text forms are fixed.
enum class CatalogFailureCode : std::uint8_t { Timeout, Failed, MissingExecutable, AuthRequired };

// "timeout", "failed", "missing_executable", "auth_required".
[[nodiscard]] std::string_view wire_name(CatalogFailureCode code);

// A failed model discovery: a code and the message meant for the person.
struct CatalogFailure {
  CatalogFailureCode code = CatalogFailureCode::Failed;
  std::string message;

  // "model discovery <code>: <message>".
  [[nodiscard]] std::string display() const;

  // The code of any harness error (first matching rule wins): a missing
  // binary, the carried code of a discovery error, the kind of an I/O error,
  // then the words of the lower-cased display text.
  [[nodiscard]] static CatalogFailureCode classify(const HarnessError& error);

  // A discovery error's own failure; any other error becomes a failure with
  // its classified code and its display text as the message.
  [[nodiscard]] static CatalogFailure from(HarnessError error);

  friend bool operator==(const CatalogFailure&, const CatalogFailure&) = default;
};

// Whether a failure message calls for the long cooldown (rate limits and
// sign-in trouble), matched on its ASCII-lower-cased text.
[[nodiscard]] bool needs_cooldown(std::string_view message);

}  // namespace quarn::harness
