// The chat document task: one per open chat. It publishes the chat's
// transcript and queue when its document changes and runs the chat's
// command and queue drains, and once a second saves a chat without a
// persistence worker. A host-wide task drains every open chat's queue when
// the sessions engine's list of sessions changes, so that a queued message
// runs as soon as a turn ends.
//
//   host.set_drains(drains);                  // before chats open
//   host.watch_sessions(sessions.watch());    // once
//
// Both tasks are host tasks: they end with the host's shutdown signal.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/dochost/chat_handle.h"
#include "proto/entities.h"
#include "rt/watch.h"

namespace quarn::engine::dochost {

// The message queue's drains of one chat (on the chat's host device).
class ChatDrains {
 public:
  virtual ~ChatDrains() = default;
  // Takes up the chat's waiting commands (runs, steers, stops, answers).
  virtual boost::asio::awaitable<void> drain_commands(std::shared_ptr<ChatDocHandle> chat) = 0;
  // Sends the chat's first queued message when no turn runs.
  virtual boost::asio::awaitable<void> drain_queue(std::shared_ptr<ChatDocHandle> chat) = 0;
};

class DocHost;

// The chat's command drain, then its queue drain (nothing without drains).
boost::asio::awaitable<void> run_drains(std::shared_ptr<ChatDrains> drains, std::shared_ptr<ChatDocHandle> chat);

// The task of one chat, started by the open path.
boost::asio::awaitable<void> chat_document_task(DocHost host, std::weak_ptr<ChatDocHandle> chat,
                                                rt::WatchReceiver<std::uint64_t> changes);

// The host-wide task that drains every open chat's queue on a sessions change.
boost::asio::awaitable<void> sessions_change_drains(DocHost host,
                                                    rt::WatchReceiver<std::shared_ptr<const std::vector<proto::Session>>> sessions);

}  // namespace quarn::engine::dochost
