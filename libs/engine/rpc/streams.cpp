#include "engine/rpc/streams.h"

namespace quarn::engine::rpc {

bool wants_changes(const json::Value& params) {
  if (!params.is_object()) return false;
  const json::Value* c = params.get_object().if_contains("changes");
  return c != nullptr && c->is_bool() && c->get_bool();
}

Async time_limited(std::chrono::nanoseconds limit, std::string expiry_text, Async op) {
  rt::Clock& clock = rt::current_clock();
  // The deadline is taken before the operation first runs.
  const auto deadline = clock.now() + std::chrono::duration_cast<rt::Clock::Duration>(limit);
  auto done = co_await rt::timeout_at(clock, deadline, std::move(op));
  if (!done) co_return std::unexpected(qrpc::RpcError::plain(std::move(expiry_text)));
  co_return std::move(*done);
}

}  // namespace quarn::engine::rpc
