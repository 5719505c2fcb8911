#include "rpc/server.h"

#include <unordered_map>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "rpc/internal/server_log.h"
#include "rt/task.h"

namespace quarn::rpc {

namespace {

using internal::server_log;

class ChannelStream final : public ValueStream {
 public:
  explicit ChannelStream(rt::Receiver<json::Value> rx) : rx_(std::move(rx)) {}
  boost::asio::awaitable<std::optional<json::Value>> next() override { co_return co_await rx_.recv(); }

 private:
  rt::Receiver<json::Value> rx_;
};

// Writes the answer of a laned call; runs as a task of its own.
boost::asio::awaitable<void> reply_task(std::uint64_t id, std::string method, HandleResult answer,
                                        TextSender outgoing) {
  co_await write_reply(id, method, std::move(answer), outgoing);
}

boost::asio::awaitable<void> lane_task(ServicePtr service, rt::Receiver<LaneRequest> queue, TextSender outgoing) {
  for (;;) {
    std::optional<LaneRequest> req = co_await queue.recv();
    if (!req) break;
    HandleResult answer = co_await service->handle(req->method, std::move(req->params));
    rt::spawn(reply_task(req->id, std::move(req->method), std::move(answer), outgoing));
  }
}

}  // namespace

boost::asio::awaitable<std::expected<void, RpcError>> queue_text(TextSender& tx, std::string text) {
  // Without a wait when there is room (and nobody waits before us).
  auto now = tx.try_send(std::move(text));
  if (now) co_return std::expected<void, RpcError>{};
  if (now.error().kind == rt::TrySendError<std::string>::Kind::closed) co_return std::unexpected(RpcError::closed());
  auto sent = co_await tx.send(std::move(now.error().value));
  if (!sent) co_return std::unexpected(RpcError::closed());
  co_return std::expected<void, RpcError>{};
}

std::unique_ptr<ValueStream> stream_from(rt::Receiver<json::Value> rx) {
  return std::make_unique<ChannelStream>(std::move(rx));
}

std::optional<std::string> ordered(std::string_view method, const json::Value& params) {
  if (method != "WriteTerminal" && method != "ResizeTerminal") return std::nullopt;
  if (const auto* obj = params.if_object()) {
    if (const auto* v = obj->if_contains("terminalId"); v && v->is_string())
      return std::string(v->get_string());
  }
  return std::string();
}

rt::UnboundedSender<LaneRequest> lane(ServicePtr service, TextSender outgoing) {
  auto [tx, rx] = rt::unbounded<LaneRequest>();
  rt::spawn(lane_task(std::move(service), std::move(rx), std::move(outgoing)));
  return std::move(tx);
}

boost::asio::awaitable<std::expected<void, RpcError>> respond(const ServerFrame& frame, TextSender& outgoing) {
  // The writer has a text for every value (non-finite numbers become null),
  // so serializing cannot fail here.
  co_return co_await queue_text(outgoing, write_frame(frame));
}

boost::asio::awaitable<void> write_reply(std::uint64_t id, const std::string& method, HandleResult answer,
                                         TextSender& outgoing) {
  if (!answer) {
    (void)co_await respond(ServerFrame::error(id, answer.error().message()), outgoing);
    co_return;
  }
  if (!answer->is_stream()) {
    (void)co_await respond(ServerFrame::result(id, std::move(answer->as_value())), outgoing);
    co_return;
  }
  std::unique_ptr<ValueStream> stream = std::move(answer->as_stream());
  if (method == "WatchCheckoutChangeRequest") {
    json::Object head;
    head.emplace("stream", true);
    auto sent = co_await respond(ServerFrame::result(id, json::Value(std::move(head))), outgoing);
    if (!sent) co_return;
  }
  for (;;) {
    std::optional<json::Value> v = co_await stream->next();
    if (!v) break;
    auto sent = co_await respond(ServerFrame::element(id, std::move(*v)), outgoing);
    if (!sent) co_return;
  }
  stream.reset();
  (void)co_await respond(ServerFrame::end(id), outgoing);
}

boost::asio::awaitable<void> run_request(std::uint64_t id, std::string method, json::Value params,
                                         ServicePtr service, TextSender outgoing) {
  HandleResult answer = co_await service->handle(method, std::move(params));
  co_await write_reply(id, method, std::move(answer), outgoing);
}

boost::asio::awaitable<void> serve_connection(ServicePtr service, TextReceiver incoming, TextSender outgoing) {
  std::unordered_map<std::uint64_t, rt::AbortHandle> running;
  std::unordered_map<std::string, rt::UnboundedSender<LaneRequest>> lanes;
  const rt::Handle rt = rt::Handle::current();

  for (;;) {
    std::optional<std::string> text = co_await incoming.recv();
    if (!text) break;
    for (std::string_view line : split_frames(*text)) {
      auto frame = read_client_frame(line);
      if (!frame) {
        server_log()->warn(log::event("rpc: dropping malformed client frame", {{"error", frame.error().text()}}));
        continue;
      }
      std::erase_if(running, [](const auto& e) { return e.second.is_finished(); });
      if (frame->cancel) {
        if (auto it = running.find(frame->id); it != running.end()) {
          it->second.abort();
          running.erase(it);
        }
        continue;
      }
      if (!frame->method) {
        server_log()->warn(log::event("rpc: frame has neither method nor cancel", {{"id", frame->id}}));
        continue;
      }
      if (auto key = ordered(*frame->method, frame->params)) {
        auto it = lanes.find(*key);
        if (it == lanes.end()) it = lanes.emplace(std::move(*key), lane(service, outgoing)).first;
        // A lane that can take no more drops the call without an answer.
        (void)it->second.send(LaneRequest{frame->id, std::move(*frame->method), std::move(frame->params)});
        continue;
      }
      auto task = rt::spawn(rt, run_request(frame->id, std::move(*frame->method), std::move(frame->params),
                                            service, outgoing));
      running.insert_or_assign(frame->id, task.abort_handle());
    }
  }
  for (auto& [id, task] : running) task.abort();
  running.clear();
  lanes.clear();
}

}  // namespace quarn::rpc
