#include "engine/dochost/chat_task.h"

#include <chrono>

#include "base/log/logger.h"
#include "engine/dochost/doc_host.h"
#include "rt/cancel.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "rt/time.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarn::engine::dochost {
namespace {

using namespace std::chrono_literals;

// Publishes what watchers see of the chat: the transcript (only when someone
// watches it) and the queue.
void publish(ChatDocHandle& chat) {
  chat.publish_messages_if_watched();
  chat.publish_queue();
}

}  // namespace

boost::asio::awaitable<void> run_drains(std::shared_ptr<ChatDrains> drains, std::shared_ptr<ChatDocHandle> chat) {
  if (!drains) co_return;
  co_await drains->drain_commands(chat);
  co_await drains->drain_queue(std::move(chat));
}

boost::asio::awaitable<void> chat_document_task(DocHost host, std::weak_ptr<ChatDocHandle> weak,
                                                rt::WatchReceiver<std::uint64_t> changes) {
  {
    auto chat = weak.lock();
    if (!chat) co_return;
    co_await run_drains(host.drains(), chat);
  }
  rt::Clock& clock = rt::current_clock();
  rt::Interval tick(clock, 1s, clock.now() + 1s);
  // The tick's only work so far is saving a chat that has no persistence
  // worker; a chat with one waits for its changes alone (no wake-up a second
  // for every open chat).
  bool ticking = true;
  {
    auto chat = weak.lock();
    if (!chat) co_return;
    ticking = !chat->persistence;
  }
  // The host holds its open chats until its workers are shut down; the
  // engine's stop ends the task on its own as well.
  const rt::CancellationToken stop = rt::Handle::current().stop_token();
  for (;;) {
    auto stopped = stop.source();
    rt::ChangedSource<std::uint64_t> changed(changes, rt::OnClosed::counts);
    std::size_t which = 0;
    if (ticking) {
      which = co_await rt::select_biased(stopped, changed, tick);
    } else {
      which = co_await rt::select_biased(stopped, changed);
    }
    if (which == 0) co_return;
    if (which == 1) {
      if (!changed.changed()) co_return;  // the handle went away
      auto chat = weak.lock();
      if (!chat) co_return;
      publish(*chat);
      co_await run_drains(host.drains(), chat);
      continue;
    }
    auto chat = weak.lock();
    if (!chat) co_return;
    if (!chat->persistence) host.save_snapshot(*chat, false);
  }
}

boost::asio::awaitable<void> sessions_change_drains(
    DocHost host, rt::WatchReceiver<std::shared_ptr<const std::vector<proto::Session>>> sessions) {
  for (;;) {
    const bool changed = co_await sessions.changed();
    if (!changed) co_return;
    auto drains = host.drains();
    if (!drains) continue;
    for (const auto& chat : host.open_chats()) {
      co_await drains->drain_queue(chat);
    }
  }
}

}  // namespace quarn::engine::dochost
