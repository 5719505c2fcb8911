// EngineError: the engine's error, the one that crosses its subsystems and
// reaches RPC callers as its display text.
//
// Variants in their fixed order, with their display texts:
//   Token    "signed out" | "access token temporarily unavailable: {cause}"
//   Doc      "doc: {document error}"
//   Journal  "journal: {journal error}"        (itself "io: …" or "json: …")
//   Store    "store: {documents store error}"
//   Harness  "harness: {harness error}"
//   Io       "io: {system text (os error N)}"
//   Other    the message alone (the instance lock's sentence, sign-in messages, …)
//
//   return std::unexpected(EngineError::other("chat not found"));
//   err.message()   // "chat not found"
//   err.debug()     // "Other(\"chat not found\")"
//
// A plain value; copy freely and move between threads.
#pragma once

#include <string>
#include <variant>

#include "doc/doc_error.h"
#include "engine/core/io_error.h"
#include "engine/sessions/journal_error.h"

namespace quarn::engine::core {

// Why no access token could be had: the account is signed out, or the token
// service failed for now (with its cause).
struct TokenError {
  enum class Kind { kTemporarilyUnavailable, kSignedOut };
  Kind kind = Kind::kSignedOut;
  std::string cause;  // for kTemporarilyUnavailable

  [[nodiscard]] std::string message() const {
    return kind == Kind::kSignedOut ? "signed out" : "access token temporarily unavailable: " + cause;
  }
  friend bool operator==(const TokenError&, const TokenError&) = default;
};

class EngineError {
 public:
  struct Token {
    TokenError error;
    friend bool operator==(const Token&, const Token&) = default;
  };
  struct Doc {
    doc::DocError error;
    friend bool operator==(const Doc&, const Doc&) = default;
  };
  struct Journal {
    sessions::JournalError error;
    friend bool operator==(const Journal&, const Journal&) = default;
  };
  // The documents store's error, carried as its display text.
  struct Store {
    std::string text;
    friend bool operator==(const Store&, const Store&) = default;
  };
  // The harness error, carried as its display text.
  struct Harness {
    std::string text;
    friend bool operator==(const Harness&, const Harness&) = default;
  };
  struct Io {
    IoError error;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct Other {
    std::string message;
    friend bool operator==(const Other&, const Other&) = default;
  };
  using Variant = std::variant<Token, Doc, Journal, Store, Harness, Io, Other>;

  EngineError(Variant value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  EngineError(TokenError e) : value_(Token{std::move(e)}) {}  // NOLINT
  EngineError(doc::DocError e) : value_(Doc{std::move(e)}) {}  // NOLINT
  EngineError(sessions::JournalError e) : value_(Journal{std::move(e)}) {}  // NOLINT
  EngineError(IoError e) : value_(Io{std::move(e)}) {}  // NOLINT

  [[nodiscard]] static EngineError store(std::string text) { return EngineError(Store{std::move(text)}); }
  [[nodiscard]] static EngineError harness(std::string text) { return EngineError(Harness{std::move(text)}); }
  [[nodiscard]] static EngineError other(std::string message) { return EngineError(Other{std::move(message)}); }
  [[nodiscard]] static EngineError io_errno(int errno_value) { return IoError::from_errno(errno_value); }

  [[nodiscard]] const Variant& value() const { return value_; }
  template <class V>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<V>(value_);
  }

  // The display text (see the table above).
  [[nodiscard]] std::string message() const;
  // The variant's name with its payload: `Io("Permission denied (os error 13)")`.
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const EngineError&, const EngineError&) = default;

 private:
  Variant value_;
};

}  // namespace quarn::engine::core
