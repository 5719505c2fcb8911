#include "rpc/client.h"

#include <unordered_map>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "rt/oneshot.h"

namespace quarn::rpc {

namespace {

const std::shared_ptr<spdlog::logger>& client_log() {
  static const auto logger = log::logger("quarn::rpc::client");
  return logger;
}

using Reply = std::expected<json::Value, RpcError>;
using Confirm = std::expected<void, RpcError>;

std::string cancel_text(std::uint64_t id) {
  ClientFrame f;
  f.id = id;
  f.cancel = true;
  return write_frame(f);
}

}  // namespace

namespace internal {

// One outstanding request.
struct Pending {
  enum class Kind { call, stream, confirmed };
  Kind kind = Kind::call;
  rt::OneshotSender<Reply> reply;           // call
  rt::OneshotSender<Confirm> confirm;       // confirmed, until confirmed
  std::optional<rt::Sender<json::Value>> items;  // stream, confirmed
};

struct ClientShared {
  mutable std::mutex mu;
  std::unordered_map<std::uint64_t, Pending> pending;
  std::atomic<bool> closed{false};  // written under `mu`

  // Enters a request; false once the connection has ended (nobody would
  // ever answer it).
  bool enter(std::uint64_t id, Pending p) {
    std::lock_guard lock(mu);
    if (closed) return false;
    pending.insert_or_assign(id, std::move(p));
    return true;
  }

  std::optional<Pending> take(std::uint64_t id) {
    std::lock_guard lock(mu);
    auto it = pending.find(id);
    if (it == pending.end()) return std::nullopt;
    Pending p = std::move(it->second);
    pending.erase(it);
    return p;
  }
};

}  // namespace internal

using internal::ClientShared;
using internal::Pending;

namespace {

// Routes one server frame; waits only to deliver an item or to queue a cancel.
boost::asio::awaitable<void> route_frame(ClientShared& shared, TextSender& outgoing, ServerFrame frame) {
  const std::uint64_t id = frame.id;
  if (frame.err) {
    RpcError error = wire_error(*frame.err);
    std::optional<Pending> p = shared.take(id);
    if (!p) {
      client_log()->debug(log::event("rpc: stream ended with error", {{"id", id}, {"error", error.message()}}));
      co_return;
    }
    if (p->kind == Pending::Kind::call) {
      (void)std::move(p->reply).send(std::unexpected(std::move(error)));
    } else if (p->kind == Pending::Kind::confirmed && p->confirm) {
      (void)std::move(p->confirm).send(std::unexpected(std::move(error)));
    } else {
      client_log()->debug(log::event("rpc: stream ended with error", {{"id", id}, {"error", error.message()}}));
    }
    co_return;  // dropping the entry ends its stream
  }
  if (frame.ok.present) {
    std::optional<Pending> done_call;
    {
      std::lock_guard lock(shared.mu);
      auto it = shared.pending.find(id);
      if (it == shared.pending.end()) co_return;
      if (it->second.kind == Pending::Kind::call) {
        done_call = std::move(it->second);
        shared.pending.erase(it);
      } else if (it->second.kind == Pending::Kind::confirmed && it->second.confirm) {
        (void)std::move(it->second.confirm).send(Confirm{});
      }
    }
    if (done_call) (void)std::move(done_call->reply).send(std::move(frame.ok.value));
    co_return;
  }
  if (frame.item) {
    std::optional<rt::Sender<json::Value>> tx;
    {
      std::lock_guard lock(shared.mu);
      auto it = shared.pending.find(id);
      if (it == shared.pending.end() || it->second.kind == Pending::Kind::call) co_return;
      if (it->second.kind == Pending::Kind::confirmed && it->second.confirm)
        (void)std::move(it->second.confirm).send(Confirm{});
      tx = it->second.items;
    }
    auto sent = co_await tx->send(std::move(*frame.item));
    tx.reset();
    if (sent) co_return;
    // Nobody will read this stream any more: forget it and stop it.
    (void)shared.take(id);
    (void)co_await outgoing.send(cancel_text(id));
    co_return;
  }
  if (frame.done) {
    std::optional<Pending> p = shared.take(id);
    if (p && p->kind == Pending::Kind::confirmed && p->confirm) (void)std::move(p->confirm).send(Confirm{});
    // A call's reply slot is dropped: the call sees "connection closed".
  }
}

boost::asio::awaitable<void> reader_task(std::shared_ptr<ClientShared> shared, TextReceiver incoming,
                                         TextSender outgoing) {
  for (;;) {
    std::optional<std::string> text = co_await incoming.recv();
    if (!text) break;
    for (std::string_view line : split_frames(*text)) {
      auto frame = read_server_frame(line);
      if (!frame) {
        client_log()->warn(log::event("rpc: dropping malformed server frame", {{"error", frame.error().text()}}));
        continue;
      }
      co_await route_frame(*shared, outgoing, std::move(*frame));
    }
  }
  std::unordered_map<std::uint64_t, Pending> all;
  {
    std::lock_guard lock(shared->mu);
    all.swap(shared->pending);
    shared->closed = true;
  }
  for (auto& [id, p] : all) {
    if (p.kind == Pending::Kind::call) (void)std::move(p.reply).send(std::unexpected(RpcError::closed()));
    if (p.kind == Pending::Kind::confirmed && p.confirm) (void)std::move(p.confirm).send(std::unexpected(RpcError::closed()));
  }
  all.clear();
}

}  // namespace

bool CloseReason::set(std::string reason) {
  std::lock_guard lock(mu_);
  if (reason_) return false;
  reason_ = std::move(reason);
  return true;
}

std::optional<std::string> CloseReason::get() const {
  std::lock_guard lock(mu_);
  return reason_;
}

RpcError wire_error(std::string_view text) {
  if (text.starts_with("unknown method: ")) return RpcError::unknown_method(std::string(text.substr(16)));
  if (text.starts_with("capability error: ")) return RpcError::capability(std::string(text.substr(18)));
  return RpcError::plain(std::string(text));
}

// ----- RpcSubscription ---------------------------------------------------------

RpcSubscription::RpcSubscription(rt::Receiver<json::Value> items, TextSender outgoing,
                                 std::shared_ptr<ClientShared> shared, std::uint64_t id)
    : items_(std::move(items)), outgoing_(std::move(outgoing)), shared_(std::move(shared)), id_(id) {}

RpcSubscription& RpcSubscription::operator=(RpcSubscription&& o) noexcept {
  if (this != &o) {
    cancel();
    items_ = std::move(o.items_);
    outgoing_ = std::move(o.outgoing_);
    shared_ = std::move(o.shared_);
    id_ = o.id_;
  }
  return *this;
}

RpcSubscription::~RpcSubscription() { cancel(); }

void RpcSubscription::cancel() noexcept {
  if (!shared_) return;
  auto shared = std::move(shared_);
  std::optional<Pending> entry = shared->take(id_);
  if (!entry) return;  // the stream already ended
  entry.reset();
  std::string text = cancel_text(id_);
  auto r = outgoing_.try_send(std::move(text));
  if (r || r.error().kind == rt::TrySendError<std::string>::Kind::closed) return;
  // The queue is full: queue it from a task of its own rather than block here.
  auto rt = rt::Handle::try_current();
  if (!rt) return;
  rt::spawn(*rt, [](TextSender tx, std::string t) -> boost::asio::awaitable<void> {
    (void)co_await tx.send(std::move(t));
  }(outgoing_, std::move(r.error().value)));
}

boost::asio::awaitable<std::optional<json::Value>> RpcSubscription::next() { co_return co_await items_.recv(); }

// ----- RpcClient -----------------------------------------------------------------

RpcClient::RpcClient(const rt::Handle& rt, TextSender outgoing, TextReceiver incoming,
                     std::shared_ptr<CloseReason> reason)
    : outgoing_(std::move(outgoing)),
      shared_(std::make_shared<ClientShared>()),
      reason_(reason ? std::move(reason) : std::make_shared<CloseReason>()),
      next_id_(std::make_unique<std::atomic<std::uint64_t>>(1)),
      reader_(rt::spawn(rt, reader_task(shared_, std::move(incoming), outgoing_)).abort_handle()) {}

RpcClient::RpcClient(TextSender outgoing, TextReceiver incoming, std::shared_ptr<CloseReason> reason)
    : RpcClient(rt::Handle::current(), std::move(outgoing), std::move(incoming), std::move(reason)) {}

RpcClient::~RpcClient() = default;

std::size_t RpcClient::outstanding() const {
  std::lock_guard lock(shared_->mu);
  return shared_->pending.size();
}

bool RpcClient::is_closed() const { return shared_->closed.load(); }

boost::asio::awaitable<std::expected<void, RpcError>> RpcClient::send(const ClientFrame& frame) {
  co_return co_await queue_text(outgoing_, write_frame(frame));
}

boost::asio::awaitable<std::expected<json::Value, RpcError>> RpcClient::call(std::string method, json::Value params) {
  const std::uint64_t id = next_id();
  auto [tx, rx] = rt::oneshot<Reply>();
  {
    Pending p;
    p.kind = Pending::Kind::call;
    p.reply = std::move(tx);
    if (!shared_->enter(id, std::move(p))) co_return std::unexpected(RpcError::closed());
  }
  ClientFrame frame{id, std::move(method), std::move(params), false};
  auto sent = co_await send(frame);
  if (!sent) {
    (void)shared_->take(id);
    co_return std::unexpected(sent.error());
  }
  auto reply = co_await rx.recv();
  if (!reply) co_return std::unexpected(RpcError::closed());
  co_return std::move(*reply);
}

boost::asio::awaitable<std::expected<RpcSubscription, RpcError>> RpcClient::subscribe(std::string method,
                                                                                     json::Value params) {
  const std::uint64_t id = next_id();
  auto [tx, rx] = rt::bounded<json::Value>(kItemQueue);
  {
    Pending p;
    p.kind = Pending::Kind::stream;
    p.items = std::move(tx);
    if (!shared_->enter(id, std::move(p))) co_return std::unexpected(RpcError::closed());
  }
  RpcSubscription sub(std::move(rx), outgoing_, shared_, id);
  ClientFrame frame{id, std::move(method), std::move(params), false};
  auto sent = co_await send(frame);
  if (!sent) co_return std::unexpected(sent.error());  // dropping `sub` removes the entry
  co_return std::move(sub);
}

boost::asio::awaitable<std::expected<RpcSubscription, RpcError>> RpcClient::subscribe_confirmed(std::string method,
                                                                                               json::Value params) {
  const std::uint64_t id = next_id();
  auto [tx, rx] = rt::bounded<json::Value>(kItemQueue);
  auto [ctx, crx] = rt::oneshot<Confirm>();
  {
    Pending p;
    p.kind = Pending::Kind::confirmed;
    p.confirm = std::move(ctx);
    p.items = std::move(tx);
    if (!shared_->enter(id, std::move(p))) co_return std::unexpected(RpcError::closed());
  }
  RpcSubscription sub(std::move(rx), outgoing_, shared_, id);
  ClientFrame frame{id, std::move(method), std::move(params), false};
  auto sent = co_await send(frame);
  if (!sent) {
    (void)shared_->take(id);
    co_return std::unexpected(sent.error());
  }
  auto confirmed = co_await crx.recv();
  if (!confirmed) co_return std::unexpected(RpcError::closed());
  if (!*confirmed) co_return std::unexpected(confirmed->error());
  co_return std::move(sub);
}

RpcClient memory_client(const rt::Handle& rt, ServicePtr service) {
  auto [to_server, server_in] = rt::bounded<std::string>(kFrameQueue);
  auto [server_out, from_server] = rt::bounded<std::string>(kFrameQueue);
  rt::spawn(rt, serve_connection(std::move(service), std::move(server_in), std::move(server_out)));
  return RpcClient(rt, std::move(to_server), std::move(from_server));
}

RpcClient memory_client(ServicePtr service) { return memory_client(rt::Handle::current(), std::move(service)); }

}  // namespace quarn::rpc
