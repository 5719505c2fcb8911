// The headless engine's RPC service: answers "StopEngine" itself (at once,
// then asks the engine to stop half a second later, so the answer leaves
// first) and hands every other method to the engine's service unchanged.
#pragma once

#include <memory>
#include <variant>

#include "rpc/service.h"
#include "rt/channel.h"

namespace quarn::engine {

class HeadlessRpc final : public ::quarn::rpc::RpcService {
 public:
  HeadlessRpc(std::shared_ptr<::quarn::rpc::RpcService> inner, rt::UnboundedSender<std::monostate> stop)
      : inner_(std::move(inner)), stop_(std::move(stop)) {}
  boost::asio::awaitable<::quarn::rpc::HandleResult> handle(std::string method, json::Value params) override;

 private:
  std::shared_ptr<::quarn::rpc::RpcService> inner_;
  rt::UnboundedSender<std::monostate> stop_;
};

}  // namespace quarn::engine
