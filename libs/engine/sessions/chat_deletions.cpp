// The follower of deleted chats.
#include "engine/sessions/chat_deletions.h"

#include <string>
#include <utility>

#include "engine/sessions/internal/sessions_log.h"
#include "rt/task.h"

namespace quarn::engine::sessions {

using internal::sessions_log;

namespace {

IdSet ids_of(const ChatList& list) {
  IdSet out;
  if (list)
    for (const auto& chat : *list) out.insert(chat.id);
  return out;
}

boost::asio::awaitable<void> end_deleted(std::shared_ptr<RunDriver> driver, std::string chat) {
  auto ended = co_await driver->end_run(chat);
  if (!ended) {
    sessions_log()->warn(log::event("ending a deleted chat's run failed", {{"chat", chat}, {"error", ended.error()}}));
  }
}

boost::asio::awaitable<void> follow(std::weak_ptr<Inner> weak, rt::WatchReceiver<ChatList> chats, IdSet known,
                                    std::shared_ptr<RunDriver> driver, rt::Handle runtime) {
  for (;;) {
    const bool changed = co_await chats.changed();
    if (!changed) co_return;
    IdSet current = ids_of(chats.get_and_update());
    std::shared_ptr<Inner> inner = weak.lock();
    if (!inner) co_return;
    for (const auto& chat : known) {
      if (current.contains(chat)) continue;
      const bool running = inner->runs.with([&](const ChatMap<RunHandle>& m) { return m.contains(chat); });
      if (!running) continue;
      sessions_log()->info(log::event("chat deleted; ending its run", {{"chat", chat}}));
      rt::spawn(runtime, end_deleted(driver, chat));  // detached
    }
    known = std::move(current);
  }
}

}  // namespace

void follow_chat_deletions(const SessionsEngine& engine, rt::WatchReceiver<ChatList> chats,
                           std::shared_ptr<RunDriver> driver, rt::Handle runtime) {
  IdSet known = ids_of(chats.get_and_update());
  rt::spawn(runtime, follow(engine.shared(), std::move(chats), std::move(known), std::move(driver), runtime));
}

}  // namespace quarn::engine::sessions
