#include "engine/assembly/headless_rpc.h"

#include <chrono>

#include "engine/rpc/engine_rpc.h"
#include "rt/task.h"
#include "rt/time.h"

namespace quarn::engine {

using namespace std::chrono_literals;

boost::asio::awaitable<::quarn::rpc::HandleResult> HeadlessRpc::handle(std::string method, json::Value params) {
  if (method == "StopEngine") {
    rt::spawn([](rt::UnboundedSender<std::monostate> stop) -> boost::asio::awaitable<void> {
      co_await rt::sleep_for(500ms);
      (void)stop.send(std::monostate{});
    }(stop_));
    co_return ::quarn::rpc::RpcReply::value(json::Object{{"ok", true}});
  }
  if (method == "QuiesceForSleep") co_return std::unexpected(rpc::not_built("sleep"));
  co_return co_await inner_->handle(std::move(method), std::move(params));
}

}  // namespace quarn::engine
