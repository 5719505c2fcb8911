#include "rpc/caller.h"

#include "rt/task_local.h"

namespace quarn::rpc {

namespace {
const rt::TaskLocal<Caller> kCaller;
}

std::optional<json::Value> Caller::record() const {
  if (kind_ == Kind::app) return std::nullopt;
  json::Object o;
  o.emplace(kind_ == Kind::agent ? "agent" : "peer", true);
  o.emplace(kind_ == Kind::agent ? "chat" : "device", id_ ? json::Value(*id_) : json::Value(nullptr));
  return json::Value(std::move(o));
}

Caller caller() {
  if (const Caller* c = kCaller.try_get()) return *c;
  return Caller::app();
}

namespace internal {
boost::asio::awaitable<void> scope_caller(Caller who, boost::asio::awaitable<void> body) {
  co_await kCaller.scope(std::move(who), std::move(body));
}
}  // namespace internal

}  // namespace quarn::rpc
