#include "engine/dochost/update_publisher.h"

#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "base/uuid.h"
#include "crdt/encoding/blob_meta.h"

namespace quarn::engine::dochost {

namespace {
const auto& update_publisher_log() {
  static const auto l = log::logger("quarn_engine::doc_host");
  return l;
}
}  // namespace

UpdatePublisher::UpdatePublisher(std::string chat_id, std::weak_ptr<ChatDocHandle> handle,
                                 std::shared_ptr<store::DocsStore> store, std::shared_ptr<rt::Notify> sync_wake,
                                 crdt::PeerId peer, crdt::Counter next)
    : chat_id_(std::move(chat_id)),
      handle_(std::move(handle)),
      store_(std::move(store)),
      sync_wake_(std::move(sync_wake)),
      peer_(peer),
      next_(next) {}

std::pair<crdt::PeerId, crdt::Counter> UpdatePublisher::position() const {
  std::lock_guard l(position_mu_);
  return {peer_, next_};
}

void UpdatePublisher::set_position(crdt::PeerId peer, crdt::Counter next) {
  std::lock_guard l(position_mu_);
  peer_ = peer;
  next_ = next;
}

void UpdatePublisher::on_update(std::span<const std::uint8_t> update) {
  auto handle = handle_.lock();
  if (!handle) return;
  std::lock_guard client(handle->client_mu);
  std::shared_ptr<ChatRelayState> relay;
  {
    std::lock_guard l(handle->relay_mu);
    relay = handle->relay;
  }
  std::lock_guard position(position_mu_);
  std::vector<std::uint8_t> received(update.begin(), update.end());

  auto meta = crdt::encoding::read_blob_meta(update);
  if (!meta || meta->end.entries().size() != 1) {
    publish(*handle, relay, std::move(received));
    return;
  }
  const auto [peer, end] = meta->end.entries().front();
  const crdt::Counter start = meta->start.get(peer);
  if (peer != peer_) {
    peer_ = peer;
    next_ = start;
  }
  if (end <= next_) return;  // already published
  if (start == next_) {
    next_ = end;
    publish(*handle, relay, std::move(received));
    return;
  }
  auto recut = handle->doc()->doc()->export_peer_range(peer, next_, end);
  next_ = end;
  if (!recut) {
    update_publisher_log()->warn(log::event("chat2: couldn't reorder a local update; publishing it as is",
                          {{"err", recut.error().message()}}));
    publish(*handle, relay, std::move(received));
    return;
  }
  publish(*handle, relay, std::move(*recut));
}

void UpdatePublisher::publish(ChatDocHandle& handle, const std::shared_ptr<ChatRelayState>& relay,
                              std::vector<std::uint8_t> bytes) {
  UpdateBatch batch{base::new_uuid_v4_text(), std::move(bytes)};
  if (auto r = store_->enqueue_chat_update(chat_id_, batch.id, batch.bytes); !r) {
    handle.storage_failure.store(true, std::memory_order_release);
    {
      std::lock_guard l(handle.memory_batches_mu);
      handle.memory_batches.push_back(batch);
    }
    sync_wake_->notify_one();
    update_publisher_log()->error(log::event("chat2: durable outbox write failed", {{"chat", chat_id_}, {"err", r.error().message()}}));
  }
  if (relay && relay->publish(batch)) return;
  if (handle.client) handle.client->enqueue_batch(batch);
}

crdt::Subscription install_update_publisher(const std::shared_ptr<ChatDocHandle>& handle,
                                            std::shared_ptr<store::DocsStore> store,
                                            std::shared_ptr<rt::Notify> sync_wake) {
  const auto& lib = handle->doc()->doc();
  const crdt::PeerId peer = lib->peer_id();
  auto publisher = std::make_shared<UpdatePublisher>(handle->chat_id(), handle, std::move(store),
                                                     std::move(sync_wake), peer, lib->version_vector().get(peer));
  return lib->subscribe_local_update([publisher](std::span<const std::uint8_t> update) {
    publisher->on_update(update);
    return true;
  });
}

}  // namespace quarn::engine::dochost
