// Reading a request's params into the method's parameter record.
//
// Every method that takes arguments reads them once, before anything else
// happens for the request, through `parse_params<Record>`: object form by
// key or array form by position (unknown keys skipped), the record codec's
// fixed messages on failure. The failure is the bad-params error whose text
// is "bad params: " and the reading message, without line or column.
//
//   auto p = rpc::records::parse_params<QueueMessageParams>(std::move(params));
//   if (!p) co_return std::unexpected(p.error());
//
// Records declare their codecs with QUARN_PROTO_RECORD and define read/write
// in one source file, so the field tables are instantiated once.
#pragma once

#include <expected>
#include <utility>

#include "base/json/codec.h"
#include "rpc/rpc_error.h"

namespace quarn::rpc::records {

// Reads `params` (null when the request had none) into T; fails with the
// bad-params error carrying the reading message.
template <class T>
[[nodiscard]] std::expected<T, RpcError> parse_params(const json::Value& params) {
  auto r = json::Codec<T>::read(json::In(params));
  if (!r) return std::unexpected(RpcError::bad_params(std::move(r.error().message)));
  return std::move(*r);
}

}  // namespace quarn::rpc::records
