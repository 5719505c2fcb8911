// Reply values: how a handler's typed result becomes the one JSON value of
// its answer, through the record codec.
//
//   co_return reply(listing);                         // a record
//   co_return reply(std::vector<proto::Repo>{...});   // a list: a JSON array, [] when empty
//   co_return reply(std::optional<std::string>{});    // null
//
// Every result type goes through the same rule: the record's writer fills
// the object in its wire order; when a writer refuses its value the answer
// is the plain message "serialize response: " and the writer's reason, and
// nothing of the result is sent. A record whose writer can refuse a value
// gives its Codec a
//   static std::expected<json::Value, std::string> try_write(const T&);
// every other writer always succeeds.
//
// Lists: `encode_list` is all or nothing (the first refused element fails the
// whole list); `encode_changed_rows` keeps the rows that encode and drops the
// others, for change items where one bad row must not hide the rest.
//
// Plain functions; safe from any thread.
#pragma once

#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/codec.h"
#include "rpc/rpc_error.h"
#include "rpc/service.h"

namespace quarn::engine::rpc {

namespace qrpc = ::quarn::rpc;

// The reason a writer gives when it refuses a value.
using EncodeResult = std::expected<json::Value, std::string>;

template <class T>
concept FallibleWriter = requires(const T& t) {
  { json::Codec<T>::try_write(t) } -> std::same_as<EncodeResult>;
};

namespace internal {
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
// An ordered map (a list of key and value pairs) is written as an object.
template <class T>
struct is_vector<std::vector<std::pair<std::string, T>>> : std::false_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace internal

template <class T>
[[nodiscard]] EncodeResult encode(const T& value);

// The JSON array of `list`, sized once; the first element that fails to
// encode fails the whole list.
template <class T>
[[nodiscard]] EncodeResult encode_list(const std::vector<T>& list) {
  json::Array a;
  a.reserve(list.size());
  for (const T& e : list) {
    auto v = encode(e);
    if (!v) return std::unexpected(std::move(v.error()));
    a.push_back(std::move(*v));
  }
  return json::Value(std::move(a));
}

// The JSON array of the rows of `list` that encode, in order; never fails.
template <class T>
[[nodiscard]] json::Array encode_changed_rows(const std::vector<T>& list) {
  json::Array a;
  a.reserve(list.size());
  for (const T& e : list) {
    if (auto v = encode(e)) a.push_back(std::move(*v));
  }
  return a;
}

// One value through its writer: a JSON value as it is, a list as an array,
// an absent optional as null, a record through its Codec.
template <class T>
EncodeResult encode(const T& value) {
  if constexpr (std::is_same_v<T, json::Value>) {
    return value;
  } else if constexpr (internal::is_vector<T>::value) {
    return encode_list(value);
  } else if constexpr (internal::is_optional<T>::value) {
    if (!value) return json::Value(nullptr);
    return encode(*value);
  } else if constexpr (FallibleWriter<T>) {
    return json::Codec<T>::try_write(value);
  } else {
    return json::Codec<T>::write(value);
  }
}

// The error of a result whose writer refused it: "serialize response: " and
// the writer's reason, as a plain message.
[[nodiscard]] qrpc::RpcError serialize_error(std::string_view reason);

// The reply value of one handler result, or the serialize error.
template <class T>
[[nodiscard]] std::expected<json::Value, qrpc::RpcError> reply_value(const T& result) {
  auto v = encode(result);
  if (!v) return std::unexpected(serialize_error(v.error()));
  return std::move(*v);
}

// The handler's answer for one result.
template <class T>
[[nodiscard]] qrpc::HandleResult reply(const T& result) {
  auto v = reply_value(result);
  if (!v) return std::unexpected(std::move(v.error()));
  return qrpc::RpcReply::value(std::move(*v));
}

}  // namespace quarn::engine::rpc
