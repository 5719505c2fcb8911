// The local update publisher of a chat2 document: every local commit's
// update becomes upload batches that are made durable in the chat's outbox
// before they go to the chat's relay or room client. It keeps this device's
// stream of changes gap-free: an update that does not continue where the
// last published one ended is re-cut from the document.
//
//   auto sub = install_update_publisher(handle, store, sync_wake);
//
// The callback runs synchronously inside the commit that produced the update.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "crdt/document.h"
#include "engine/dochost/chat_handle.h"
#include "rt/notify.h"
#include "store/docs_store.h"

namespace quarn::engine::dochost {

class UpdatePublisher {
 public:
  UpdatePublisher(std::string chat_id, std::weak_ptr<ChatDocHandle> handle, std::shared_ptr<store::DocsStore> store,
                  std::shared_ptr<rt::Notify> sync_wake, crdt::PeerId peer, crdt::Counter next);

  // Publishes one local update (the subscription's callback).
  void on_update(std::span<const std::uint8_t> update);

  // The publish position: the peer published last and its next counter.
  std::pair<crdt::PeerId, crdt::Counter> position() const;
  void set_position(crdt::PeerId peer, crdt::Counter next);

 private:
  void publish(ChatDocHandle& handle, const std::shared_ptr<ChatRelayState>& relay, std::vector<std::uint8_t> bytes);

  const std::string chat_id_;
  const std::weak_ptr<ChatDocHandle> handle_;
  const std::shared_ptr<store::DocsStore> store_;
  const std::shared_ptr<rt::Notify> sync_wake_;
  mutable std::mutex position_mu_;
  crdt::PeerId peer_;
  crdt::Counter next_;
};

// Subscribes a publisher to the handle's document, starting at the
// document's own peer and its next counter.
crdt::Subscription install_update_publisher(const std::shared_ptr<ChatDocHandle>& handle,
                                            std::shared_ptr<store::DocsStore> store,
                                            std::shared_ptr<rt::Notify> sync_wake);

}  // namespace quarn::engine::dochost
