// The JSON-RPC line client's writer and reader tasks and their start. All
// Asio I/O of the client lives in this file.
#include "harness/rpc_client.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/logger.h>

#include "base/json/parse.h"
#include "base/log/logger.h"
#include "base/text.h"
#include "harness/internal/rpc_client_shared.h"
#include "harness/lossy_lines.h"
#include "rt/cancel.h"
#include "rt/executor.h"
#include "rt/process.h"
#include "rt/select.h"
#include "rt/task.h"

namespace quarn::harness::jsonrpc {

namespace asio = boost::asio;

namespace internal {

const std::shared_ptr<spdlog::logger>& rpc_log() {
  static const auto lg = log::logger("quarn_harness::rpc");
  return lg;
}

}  // namespace internal

namespace {

using internal::kStdinClosed;
using internal::rpc_log;
using internal::VoiceSlot;

asio::awaitable<boost::system::error_code> write_line(asio::posix::stream_descriptor& in, const std::string& line) {
  const std::array<asio::const_buffer, 2> bufs{asio::buffer(line), asio::buffer("\n", 1)};
  auto [ec, n] = co_await asio::async_write(in, bufs, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<void> write_loop(asio::posix::stream_descriptor in, rt::Receiver<std::string> rx,
                                 std::shared_ptr<PendingTable> pending, std::shared_ptr<std::atomic<bool>> closed,
                                 rt::CancellationToken stop) {
  for (;;) {
    auto stopped = stop.source();
    auto next = rx.recv_source(rt::OnClosed::counts);
    const std::size_t which = co_await rt::select_biased(stopped, next);
    if (which != 1) break;
    std::optional<std::string> line = next.take();
    if (!line) break;
    // A child that stops reading holds the write up; the stop signal ends it.
    using namespace asio::experimental::awaitable_operators;
    auto written = co_await (write_line(in, *line) || stop.cancelled());
    if (written.index() == 1) break;
    const boost::system::error_code ec = std::get<0>(written);
    if (ec) {
      const std::string err = std::error_code(ec).message();
      rpc_log()->debug("stdin write failed (tolerated): {}", err);
      std::string text(kStdinClosed);
      text += " (";
      text += err;
      text += ")";
      fail_pending(*pending, *closed, text);
      break;
    }
  }
  // Later lines are refused, and the child sees the end of its input.
  { auto dropped = std::move(rx); }
  boost::system::error_code ignored;
  in.close(ignored);
}

// Routes a notification to the voice subscriber; true when it was consumed.
// Stop hooks run outside the router's lock: a hook may unsubscribe.
bool route_voice(VoiceSlot& slot, const std::string& method, const json::Value& params) {
  if (method.starts_with("thread/realtime/")) {
    std::function<void()> hook;
    {
      std::lock_guard lock(slot.mu);
      if (!slot.router) return false;
      auto sent = slot.router->tx.try_send(Incoming::notification(method, params));
      if (!sent) {
        slot.router->closed->store(true);
        hook = slot.router->stop_hook;
      }
    }
    if (hook) hook();
    return true;
  }
  if (method == "account/updated") {
    std::optional<internal::VoiceRouter> router;
    {
      std::lock_guard lock(slot.mu);
      if (!slot.router) return false;
      router = *slot.router;
    }
    if (router->stop_hook) router->stop_hook();
    auto sent = router->tx.try_send(Incoming::notification(method, params));
    if (!sent) router->closed->store(true);
  }
  return false;
}

bool is_response_shape(const json::Object& obj) {
  if (obj.contains("result") || obj.contains("error")) return true;
  for (const auto& m : obj) {
    if (m.key() != "jsonrpc" && m.key() != "id") return false;
  }
  return true;
}

void complete_reply(PendingTable& pending, json::Object& obj, const json::Value& id) {
  const std::optional<std::int64_t> rid = response_id(id);
  if (!rid) return;
  rt::OneshotSender<Reply> slot;
  {
    std::lock_guard lock(pending.mu);
    auto it = pending.slots.find(*rid);
    if (it == pending.slots.end()) return;
    slot = std::move(it->second);
    pending.slots.erase(it);
  }
  Reply reply;
  if (const json::Value* error = obj.if_contains("error")) {
    reply = std::unexpected(response_error(*error));
  } else if (json::Value* result = obj.if_contains("result")) {
    reply = std::move(*result);
  } else {
    reply = json::Value(nullptr);
  }
  (void)std::move(slot).send(std::move(reply));
}

asio::awaitable<void> read_loop(LossyLines lines, std::shared_ptr<PendingTable> pending, rt::Sender<Incoming> tx,
                                std::shared_ptr<std::atomic<bool>> closed, std::shared_ptr<VoiceSlot> voice,
                                Observer observer) {
  constexpr std::string_view kPrefix = RpcClient::kSignInLinePrefix;
  static_assert(kPrefix.size() == 56);
  for (;;) {
    LossyLines::Next next = co_await lines.next_line();
    if (!next || !*next) break;
    const std::string_view line = base::trim(**next);
    if (line.size() >= kPrefix.size() && line.starts_with(kPrefix)) {
      if (observer) observer(line.substr(kPrefix.size()));
      continue;
    }
    if (line.empty()) continue;
    auto parsed = json::parse_value(line);
    if (!parsed) {
      rpc_log()->debug("non-JSON stdout line (skipped)");
      continue;
    }
    json::Object* obj = parsed->if_object();
    if (obj == nullptr) continue;
    if (const json::Value* v = obj->if_contains("jsonrpc"); v != nullptr && !(v->is_string() && v->get_string() == "2.0")) {
      continue;
    }
    const json::Value* method_value = obj->if_contains("method");
    std::optional<std::string> method;
    if (method_value != nullptr && method_value->is_string()) method.emplace(method_value->get_string());
    json::Value* id = obj->if_contains("id");
    json::Value params = nullptr;
    if (json::Value* p = obj->if_contains("params")) params = std::move(*p);

    std::optional<Incoming> incoming;
    if (method && id != nullptr) {
      incoming = Incoming::request(std::move(*method), std::move(params), std::move(*id));
    } else if (method) {
      if (route_voice(*voice, *method, params)) continue;
      incoming = Incoming::notification(std::move(*method), std::move(params));
    } else if (id != nullptr) {
      if (is_response_shape(*obj)) complete_reply(*pending, *obj, *id);
      continue;
    } else {
      continue;
    }
    auto sent = co_await tx.send(std::move(*incoming));
    // The adapter dropped its queue: stop reading, leave the client as it is.
    if (!sent) co_return;
  }

  closed->store(true);
  {
    std::unordered_map<std::int64_t, rt::OneshotSender<Reply>> dropped;
    {
      std::lock_guard lock(pending->mu);
      dropped.swap(pending->slots);
    }
  }
  std::function<void()> hook;
  {
    std::lock_guard lock(voice->mu);
    if (voice->router) hook = voice->router->stop_hook;
  }
  if (hook) hook();
  (void)co_await tx.send(Incoming::closed());
}

}  // namespace

RpcClient::Started RpcClient::with_stdout_observer(const rt::Handle& rt, int stdin_fd, int stdout_fd,
                                                   Observer observer) {
  auto shared = std::make_shared<internal::ClientShared>();
  auto [line_tx, line_rx] = rt::bounded<std::string>(kOutgoingCapacity);
  shared->lines = std::move(line_tx);
  auto [in_tx, in_rx] = rt::bounded<Incoming>(kIncomingCapacity);

  asio::posix::stream_descriptor in(rt::io_executor(rt), stdin_fd);
  rt::spawn(rt, write_loop(std::move(in), std::move(line_rx), shared->pending, shared->closed, shared->stop));
  rt::spawn(rt, read_loop(LossyLines(rt, stdout_fd, LossyLines::kDefaultBuffer), shared->pending, std::move(in_tx),
                          shared->closed, shared->voice, std::move(observer)));
  return Started{RpcClient(std::move(shared)), std::move(in_rx)};
}

std::optional<RpcClient::Started> RpcClient::for_child(const rt::Handle& rt, rt::Child& child, Observer observer) {
  auto in = child.take_stdin();
  auto out = child.take_stdout();
  if (!in || !out) return std::nullopt;
  const int in_fd = in->release();
  const int out_fd = out->release();
  return with_stdout_observer(rt, in_fd, out_fd, std::move(observer));
}

}  // namespace quarn::harness::jsonrpc
