// RpcError: the error of every RPC operation, on the calling and the serving
// side alike. Six kinds; each shows as a fixed text, and only that text
// travels on the wire (the `err` member of a server frame). A reader of an
// `err` text maps it back with `wire_error` (rpc/client.h).
//
//   return std::unexpected(RpcError::bad_params("missing field `chatId`"));
//   err.message();   // "bad params: missing field `chatId`"
//
// A plain value; copy it freely.
#pragma once

#include <string>
#include <utility>

namespace quarn::rpc {

class RpcError {
 public:
  // In this order; every kind but `closed` carries a text.
  enum class Kind { unknown_method, bad_params, capability, message, transport, closed };

  RpcError() = default;
  RpcError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  // No handler for the method.
  static RpcError unknown_method(std::string detail) { return {Kind::unknown_method, std::move(detail)}; }
  // The parameters did not read as the method's record.
  static RpcError bad_params(std::string detail) { return {Kind::bad_params, std::move(detail)}; }
  // A capability check refused the call (a stable dotted code).
  static RpcError capability(std::string detail) { return {Kind::capability, std::move(detail)}; }
  // A handler's own message or a guard's refusal, shown unchanged.
  static RpcError plain(std::string detail) { return {Kind::message, std::move(detail)}; }
  // Carrying the call failed.
  static RpcError transport(std::string detail) { return {Kind::transport, std::move(detail)}; }
  // The connection ended before the answer came, or a frame could not be sent.
  static RpcError closed() { return {Kind::closed, {}}; }

  Kind kind() const noexcept { return kind_; }
  // The text behind the prefix (empty for `closed`).
  const std::string& detail() const noexcept { return detail_; }
  bool is_closed() const noexcept { return kind_ == Kind::closed; }

  // The display text, which is what travels on the wire.
  std::string message() const {
    switch (kind_) {
      case Kind::unknown_method: return "unknown method: " + detail_;
      case Kind::bad_params: return "bad params: " + detail_;
      case Kind::capability: return "capability error: " + detail_;
      case Kind::message: return detail_;
      case Kind::transport: return "transport: " + detail_;
      case Kind::closed: break;
    }
    return "connection closed";
  }

  friend bool operator==(const RpcError&, const RpcError&) = default;

 private:
  Kind kind_ = Kind::closed;
  std::string detail_;
};

}  // namespace quarn::rpc
