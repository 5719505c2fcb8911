// Streams that derive their items from a chat or a checkout rather than
// forwarding one published value: a chat's waiting messages, one checkout's
// git status, a chat's previews, a terminal's output events and a checkout's
// file events.
//
// Each stream gives its first item at once and later items when an input
// changes (or, for event streams, for every event in order). None keeps a
// timer; each ends (never fails) when an owner goes or an item can't be
// written.
//
//   co_return qrpc::RpcReply::stream(waiting_messages_stream(chat_id, signal, host.held_sends(), host_source));
//   co_return git_status_stream(checkout_key, diff_sync.statuses());
//   co_return qrpc::RpcReply::stream(previews_stream(chat_id, device_id, catalog, chats, registry));
//   co_return qrpc::RpcReply::stream(terminal_stream(terminals.subscribe_viewer(id, after, host_replies)));
//   co_return qrpc::RpcReply::stream(workspace_files_stream(std::move(subscription)));
//
// The owners these streams read are behind the small interfaces below; the
// published values are rt watches, the event queues rt channels. A stream is
// pulled by one task at a time; dropping it drops its receivers at once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/core/engine_error.h"
#include "proto/entities.h"
#include "proto/update_records.h"
#include "proto/workspace_records.h"
#include "rpc/service.h"
#include "rt/broadcast.h"
#include "rt/cancel.h"
#include "rt/channel.h"
#include "rt/select.h"
#include "rt/watch.h"

namespace quarn::engine::rpc {

namespace qrpc = ::quarn::rpc;

// ----- waiting messages -----------------------------------------------------

// Computes a chat's waiting messages (the document host). Blocking: the
// stream runs it on the blocking pool. Safe from any thread.
class WaitingMessagesSource {
 public:
  virtual ~WaitingMessagesSource() = default;
  [[nodiscard]] virtual std::expected<std::vector<proto::WaitingMessage>, core::EngineError> waiting_messages(
      const std::string& chat_id) = 0;
};

// Waits for the first change of either receiver, looking at them in an order
// drawn anew on every look; false when the one that completed lost its owner.
template <class A, class B>
boost::asio::awaitable<bool> either_changed(rt::WatchReceiver<A>& a, rt::WatchReceiver<B>& b) {
  auto sa = a.changed_source();
  auto sb = b.changed_source();
  const std::size_t which = co_await rt::select_random(sa, sb);
  co_return which == 0 ? sa.changed() : sb.changed();
}

// The waiting messages of one chat, recomputed after every change of the
// chat's waiting signal (only its changes count, never its value) or of the
// held-send list: {"items": [...]} each time, even when the list is the
// same. A failed computation sends an empty list and the stream goes on.
namespace internal {
[[nodiscard]] boost::asio::awaitable<json::Value> waiting_messages_item(std::shared_ptr<WaitingMessagesSource> source,
                                                                        std::string chat_id);
}  // namespace internal

template <class Signal>
class WaitingMessagesStream final : public qrpc::ValueStream {
 public:
  WaitingMessagesStream(std::string chat_id, rt::WatchReceiver<Signal> signal,
                        rt::WatchReceiver<std::vector<proto::HeldSendStatus>> held,
                        std::shared_ptr<WaitingMessagesSource> source)
      : chat_id_(std::move(chat_id)), signal_(std::move(signal)), held_(std::move(held)), source_(std::move(source)) {}

  boost::asio::awaitable<std::optional<json::Value>> next() override {
    if (ended_) co_return std::nullopt;
    if (!compute_now_) {
      const bool changed = co_await either_changed(signal_, held_);
      if (!changed) {
        ended_ = true;
        co_return std::nullopt;
      }
    }
    signal_.get_and_update();
    held_.get_and_update();
    compute_now_ = false;
    auto pending = internal::waiting_messages_item(source_, chat_id_);
    json::Value item = co_await std::move(pending);
    co_return item;
  }

 private:
  std::string chat_id_;
  rt::WatchReceiver<Signal> signal_;
  rt::WatchReceiver<std::vector<proto::HeldSendStatus>> held_;
  std::shared_ptr<WaitingMessagesSource> source_;
  bool compute_now_ = true;
  bool ended_ = false;
};

template <class Signal>
[[nodiscard]] std::unique_ptr<qrpc::ValueStream> waiting_messages_stream(
    std::string chat_id, rt::WatchReceiver<Signal> signal, rt::WatchReceiver<std::vector<proto::HeldSendStatus>> held,
    std::shared_ptr<WaitingMessagesSource> source) {
  return std::make_unique<WaitingMessagesStream<Signal>>(std::move(chat_id), std::move(signal), std::move(held),
                                                         std::move(source));
}

// ----- git status -----------------------------------------------------------

// One checkout's git status from the published list of every followed
// checkout's status: {"status": record or null} at once, then only when the
// checkout's status differs from the one sent last. `guards` (the checkout's
// diff-sync interest) live as long as the stream.
[[nodiscard]] qrpc::RpcReply git_status_stream(std::string checkout_key,
                                               const rt::WatchReceiver<std::vector<proto::CheckoutGitStatus>>& statuses,
                                               std::vector<std::shared_ptr<void>> guards = {});

// ----- previews -------------------------------------------------------------

// What the preview catalog publishes: its services, the local proxy's port
// and its error text.
struct PreviewCatalogSnapshot {
  std::vector<proto::PreviewService> services;
  std::uint16_t proxy_port = 0;
  std::optional<std::string> error;
  friend bool operator==(const PreviewCatalogSnapshot&, const PreviewCatalogSnapshot&) = default;
};

// Looks a chat up in the account registry (the workspace host).
class ChatLookup {
 public:
  virtual ~ChatLookup() = default;
  [[nodiscard]] virtual std::optional<proto::Chat> chat(std::string_view id) const = 0;
};

// Two paths name the same folder: equal texts, or the same components with
// repeated and trailing separators ignored; absolute never equals relative.
[[nodiscard]] bool same_path(std::string_view a, std::string_view b);

// Whether a preview service belongs to the watched chat: it runs on
// `device_id`, this engine started it, and it was started for `chat_id` or
// runs in `folder` (when one is given).
[[nodiscard]] bool keep_preview_service(std::string_view device_id, std::string_view chat_id,
                                        const std::optional<std::string>& folder,
                                        const proto::PreviewService& service);

// A chat's previews, recomputed at once and after every change of the
// catalog or of the chat list (even when the result is the same).
[[nodiscard]] std::unique_ptr<qrpc::ValueStream> previews_stream(
    std::string chat_id, std::string device_id, rt::WatchReceiver<PreviewCatalogSnapshot> catalog,
    rt::WatchReceiver<std::vector<proto::Chat>> chats, std::shared_ptr<const ChatLookup> lookup);

// ----- terminal and file events ---------------------------------------------

// Every event of a terminal viewer's queue, in order, one item each; ends
// when the terminal closes the queue. Dropping the stream closes the
// receiving end, which tells the terminal that the viewer went.
[[nodiscard]] std::unique_ptr<qrpc::ValueStream> terminal_stream(rt::Receiver<proto::TerminalEvent> events);

// A checkout's file watch (the workspace files component): a new
// subscription gives a broadcast receiver of change batches and the batch to
// start from (the baseline).
struct FileSubscriptionStart {
  rt::BroadcastReceiver<proto::WorkspaceFileChanges> events;
  proto::WorkspaceFileChanges baseline;
};
class CheckoutFileWatch {
 public:
  virtual ~CheckoutFileWatch() = default;
  [[nodiscard]] virtual FileSubscriptionStart subscribe_with_baseline() = 0;
};

// One subscription to a checkout's file events; dropping it releases the
// checkout's watch (the watch is shared with other subscriptions).
struct WorkspaceFileSubscription {
  std::shared_ptr<CheckoutFileWatch> watch;
  rt::BroadcastReceiver<proto::WorkspaceFileChanges> events;
  rt::CancellationToken token;
  std::optional<proto::WorkspaceFileChanges> pending;  // the baseline, sent first

  [[nodiscard]] static WorkspaceFileSubscription start(std::shared_ptr<CheckoutFileWatch> watch,
                                                       rt::CancellationToken token);
};

// The baseline first, then every change batch in order. A receiver that
// fell behind the broadcast subscribes again and sends the new baseline in
// place of the batches it missed; the broadcast's end or the token's
// cancellation ends the stream.
[[nodiscard]] std::unique_ptr<qrpc::ValueStream> workspace_files_stream(WorkspaceFileSubscription subscription);

}  // namespace quarn::engine::rpc
