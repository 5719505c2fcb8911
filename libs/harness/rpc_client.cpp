// The JSON-RPC line client's writer and reader tasks. All Asio I/O of the
// client lives in this file.
#include "harness/rpc_client.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/logger.h>

#include "base/json/parse.h"
#include "base/json/writer.h"
#include "base/log/logger.h"
#include "base/text.h"
#include "harness/lossy_lines.h"
#include "rt/cancel.h"
#include "rt/executor.h"
#include "rt/process.h"
#include "rt/select.h"
#include "rt/task.h"

namespace quarn::harness::jsonrpc {

namespace asio = boost::asio;

namespace {

const std::shared_ptr<spdlog::logger>& rpc_log() {
  static const auto lg = log::logger("quarn_harness::rpc");
  return lg;
}

constexpr std::string_view kExited = "app-server exited before responding";
constexpr std::string_view kStdinClosed = "app-server stdin closed";

HarnessError request_failure(std::string_view method, std::string_view reason) {
  std::string text(method);
  text += ": ";
  text += reason;
  return HarnessError::protocol(std::move(text));
}

}  // namespace

namespace internal {

struct VoiceRouter {
  rt::Sender<Incoming> tx;
  std::shared_ptr<std::atomic<bool>> closed;
  std::function<void()> stop_hook;
};

struct VoiceSlot {
  std::mutex mu;
  std::optional<VoiceRouter> router;
};

struct ClientShared {
  std::atomic<std::int64_t> next_id{0};
  std::shared_ptr<PendingTable> pending = std::make_shared<PendingTable>();
  rt::Sender<std::string> lines;
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<VoiceSlot> voice = std::make_shared<VoiceSlot>();
  rt::CancellationToken stop;
};

}  // namespace internal

namespace {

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

std::expected<std::string, json::WriteError> request_line(std::int64_t id, std::string_view method,
                                                          json::Value params) {
  json::Object o;
  o.emplace("jsonrpc", "2.0");
  o.emplace("id", id);
  o.emplace("method", method);
  o.emplace("params", std::move(params));
  return json::try_write(json::Value(std::move(o)));
}

// Queues one line; false when the writer has ended or the message cannot be
// written (nested too deeply), in which case nothing is sent.
asio::awaitable<bool> send_message(std::shared_ptr<internal::ClientShared> shared, json::Object o) {
  auto line = json::try_write(json::Value(std::move(o)));
  if (!line) {
    rpc_log()->debug("outgoing message not written: {}", line.error().what());
    co_return false;
  }
  auto sent = co_await shared->lines.send(std::move(*line));
  co_return sent.has_value();
}

}  // namespace

PendingRequest::PendingRequest(std::string method, rt::OneshotReceiver<Reply> slot)
    : method_(std::move(method)), state_(std::move(slot)) {}
PendingRequest::PendingRequest(std::string method, HarnessError failed)
    : method_(std::move(method)), state_(std::move(failed)) {}

asio::awaitable<std::expected<json::Value, HarnessError>> PendingRequest::wait() && {
  if (auto* failed = std::get_if<HarnessError>(&state_)) co_return std::unexpected(std::move(*failed));
  auto reply = co_await std::get<rt::OneshotReceiver<Reply>>(state_).recv();
  if (!reply) co_return std::unexpected(request_failure(method_, kExited));
  if (!*reply) co_return std::unexpected(request_failure(method_, reply->error()));
  co_return std::move(**reply);
}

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

asio::awaitable<PendingRequest> RpcClient::request_now(std::string method, json::Value params) const {
  // The client's state stays alive while this waits, whatever becomes of `this`.
  const std::shared_ptr<internal::ClientShared> shared = shared_;
  const std::int64_t id = shared->next_id.fetch_add(1) + 1;
  auto [slot_tx, slot_rx] = rt::oneshot<Reply>();
  {
    std::lock_guard lock(shared->pending->mu);
    if (shared->closed->load()) {
      auto failure = request_failure(method, kExited);
      co_return PendingRequest(std::move(method), std::move(failure));
    }
    shared->pending->slots.insert_or_assign(id, std::move(slot_tx));
  }
  // Withdraws the slot when the send fails or the caller is cancelled while
  // waiting for room.
  struct Withdraw {
    PendingTable& pending;
    std::int64_t id;
    bool armed = true;
    ~Withdraw() {
      if (!armed) return;
      std::lock_guard lock(pending.mu);
      pending.slots.erase(id);
    }
  } withdraw{*shared->pending, id};
  auto line = request_line(id, method, std::move(params));
  if (!line) {
    auto failure = request_failure(method, line.error().what());
    co_return PendingRequest(std::move(method), std::move(failure));
  }
  auto sent = co_await shared->lines.send(std::move(*line));
  if (!sent) {
    auto failure = request_failure(method, kStdinClosed);
    co_return PendingRequest(std::move(method), std::move(failure));
  }
  withdraw.armed = false;
  co_return PendingRequest(std::move(method), std::move(slot_rx));
}

asio::awaitable<std::expected<json::Value, HarnessError>> RpcClient::request(std::string method,
                                                                            json::Value params) const {
  PendingRequest pending = co_await request_now(std::move(method), std::move(params));
  co_return co_await std::move(pending).wait();
}

asio::awaitable<bool> RpcClient::notify(std::string method, std::optional<json::Value> params) const {
  json::Object o;
  o.emplace("jsonrpc", "2.0");
  o.emplace("method", method);
  if (params) o.emplace("params", std::move(*params));
  co_return co_await send_message(shared_, std::move(o));
}

asio::awaitable<bool> RpcClient::respond(json::Value id, json::Value result) const {
  json::Object o;
  o.emplace("jsonrpc", "2.0");
  o.emplace("id", std::move(id));
  o.emplace("result", std::move(result));
  co_return co_await send_message(shared_, std::move(o));
}

asio::awaitable<bool> RpcClient::respond_error(json::Value id, std::int64_t code, std::string message) const {
  json::Object error;
  error.emplace("code", code);
  error.emplace("message", message);
  json::Object o;
  o.emplace("jsonrpc", "2.0");
  o.emplace("id", std::move(id));
  o.emplace("error", std::move(error));
  co_return co_await send_message(shared_, std::move(o));
}

std::size_t RpcClient::waiting_senders() const { return shared_->lines.waiting_senders(); }

VoiceSubscription RpcClient::subscribe_voice(std::function<void()> stop_hook) const {
  auto [tx, rx] = rt::bounded<Incoming>(kVoiceCapacity);
  auto closed = std::make_shared<std::atomic<bool>>(false);
  std::optional<internal::VoiceRouter> replaced;
  {
    std::lock_guard lock(shared_->voice->mu);
    replaced = std::exchange(shared_->voice->router, internal::VoiceRouter{std::move(tx), closed, std::move(stop_hook)});
  }
  return VoiceSubscription{std::move(rx), std::move(closed)};
}

void RpcClient::unsubscribe_voice(const std::shared_ptr<std::atomic<bool>>& closed) const {
  std::optional<internal::VoiceRouter> removed;
  std::lock_guard lock(shared_->voice->mu);
  if (shared_->voice->router && shared_->voice->router->closed == closed) {
    removed = std::exchange(shared_->voice->router, std::nullopt);
  }
}

void RpcClient::stop() const { shared_->stop.cancel(); }

bool RpcClient::is_closed() const { return shared_->closed->load(); }

}  // namespace quarn::harness::jsonrpc
