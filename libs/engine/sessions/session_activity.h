// The session-activity projection: this device's live session rows joined
// with the activity of the terminal programs of each chat (a chat whose only
// activity is a terminal gets a row of its own), kept on a watch that the
// session watchers read and written into the account registry only on change.
//
//   project_once(engine, {terminals, workspace, chat_list, runtime});  // first call starts it
//   ...
//   co_await stop_activity_projection(engine);                          // at shutdown
//
// While a terminal program works or is blocked, a beat every 5 s (on
// wall-clock multiples) refreshes the row's `updatedAt`, but an unchanged
// activity moves it forward only once it is 25 s old, so a busy chat's row is
// rewritten at most that often. A chat whose registry row does not exist yet
// is written on the first pass after it appears. A chat leaving the
// projection gets one last idle row without terminal activity.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/time.h"
#include "engine/sessions/chat_deletions.h"
#include "engine/sessions/engine.h"
#include "proto/entities.h"
#include "rt/runtime.h"
#include "rt/watch.h"

namespace quarn::engine::sessions {

// Per-chat terminal activity as the terminals service publishes it.
using TerminalActivityList = std::shared_ptr<const std::vector<std::pair<std::string, proto::TerminalActivity>>>;

// The terminals service as the projection uses it.
class Terminals {
 public:
  virtual ~Terminals() = default;
  [[nodiscard]] virtual rt::WatchReceiver<TerminalActivityList> watch_activity() const = 0;
  // Calls `visit` with each open terminal's chat link and its copy of that
  // chat's lastSeenAt, under the terminals' lock and then each terminal's own.
  virtual void visit_links(
      const std::function<void(const std::optional<std::string>& chat, std::optional<base::UtcTime>& last_seen)>&
          visit) = 0;
  // Recomputes the per-chat activity and publishes it.
  virtual void publish_activity() = 0;
};

struct ActivityWiring {
  std::shared_ptr<Terminals> terminals;
  std::shared_ptr<WorkspaceHost> workspace;
  rt::WatchReceiver<ChatList> chats;  // the workspace host's chat list
  rt::Handle runtime;
};

// The projected rows, sorted by chat id (byte order).
[[nodiscard]] std::vector<proto::Session> project(std::string_view device_id, const std::vector<proto::Session>& rows,
                                                  const std::vector<std::pair<std::string, proto::TerminalActivity>>& activity,
                                                  base::UtcTime now);
// Carries the chats' lastSeenAt to their terminals; republishes the
// terminals' activity when any copy changed.
void sync_terminals_seen(Terminals& terminals, const std::vector<proto::Chat>& chats);

// Starts the projection unless it is installed already.
void project_once(const SessionsEngine& engine, ActivityWiring wiring);

// Stops the projection's task and writes the closing rows: the engine's own
// live rows unchanged, and every chat only the projection holds idle, without
// terminal activity, at the current time. The list, sorted, becomes the
// projection's last value.
boost::asio::awaitable<void> stop_activity_projection(SessionsEngine engine);

}  // namespace quarn::engine::sessions
