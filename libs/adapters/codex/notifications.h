// A Codex session's notifications turned into the run's events: text and
// reasoning deltas, items, plans, usage, rate limits, error notices and the
// notifications of child threads. Turn starts and ends belong to the session
// driver; it calls end_turn() there and sends the held usage before "done".
//
//   NotificationRouter router(thread_id, hooks);
//   for (auto& e : router.notification(method, params, normalize::unix_now())) send(e);
//
// Owned by the one task that drives the session; not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "adapters/codex/normalize.h"
#include "adapters/codex/subagents.h"

namespace quarn::codex {

// What the session driver adds to the routing: the report of echoed steering
// messages, and the bookkeeping of background commands. Empty hooks add nothing.
struct SessionHooks {
  // A user-message item that carries a "clientId".
  std::function<normalize::Events(const json::Value& item)> steered;
  // A command-execution item, before its tool events (completed flag, item).
  std::function<normalize::Events(bool completed, const json::Value& item)> command_item;
  // "item/commandExecution/outputDelta".
  std::function<normalize::Events(const json::Value& params)> command_output;
};

class NotificationRouter {
 public:
  NotificationRouter(std::string thread_id, SessionHooks hooks = {});

  // The events of one notification, in order.
  [[nodiscard]] normalize::Events notification(std::string_view method, const json::Value& params, std::int64_t now);

  // The end of a turn: forgets the streamed messages and hands over the held usage event.
  [[nodiscard]] std::optional<proto::AgentEvent> end_turn();

  // Whether a turn is in flight (an error notice is then held for its end).
  bool idle = true;
  std::optional<std::string> pending_error;
  normalize::RateLimits rate_limits;
  std::string assistant_message_id;

  [[nodiscard]] const std::string& thread_id() const { return thread_id_; }
  [[nodiscard]] Subagents& subagents() { return subagents_; }

 private:
  normalize::Events item(bool completed, const json::Value& item);

  std::string thread_id_;
  SessionHooks hooks_;
  Subagents subagents_;
  std::set<std::string> streamed_;
  std::optional<proto::AgentEvent> held_usage_;
  std::map<std::string, normalize::ReasoningStream> reasoning_;
};

}  // namespace quarn::codex
