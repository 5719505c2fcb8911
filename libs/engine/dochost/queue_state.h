// ChatQueueState: what a chat handle keeps in memory for its queue on the
// host: the rows already handed to the running turn as steers, the latest
// Stop that acted, and the rows held until the turn ends with their run
// requests. (The queue-paused and pending-drain flags are the handle's own.)
//
//   std::lock_guard l(handle.queue_state.steered_mu);
//   handle.queue_state.steered_ids.push_back("q1");
//
// Lives inside ChatDocHandle for the life of the handle. Each member is
// guarded as noted; the three mutexes are short and never held across a
// document call of another lock's owner or across a wait.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "proto/agent.h"

namespace quarn::engine::dochost {

struct ChatQueueState {
  // Queued-message ids handed to the running turn as steers while still
  // queued, in the order they were handed on.
  std::mutex steered_mu;
  std::vector<std::string> steered_ids;  // guarded by steered_mu

  // The id of the latest Stop (interrupt) command that acted on the chat.
  std::mutex last_stop_mu;
  std::optional<std::string> last_stop;  // guarded by last_stop_mu

  // Rows held until the running turn ends, by row id, with the run request
  // they came with; the drain sends them with it.
  std::mutex turn_end_holds_mu;
  std::unordered_map<std::string, proto::RunRequest> turn_end_holds;  // guarded by turn_end_holds_mu
};

}  // namespace quarn::engine::dochost
