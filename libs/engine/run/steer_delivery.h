// Handing a message to a live run's agent: what steering and the reuse of a
// parked session share. Internal to the run driver.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/run/dispatch.h"
#include "engine/sessions/engine.h"
#include "harness/harness.h"
#include "rt/channel.h"

namespace quarn::engine::run {

using RoutedQueue = sessions::Guarded<std::deque<sessions::RoutedSteer>>;

// The live run's ends a message goes through.
struct SteerTarget {
  std::string run_id;
  proto::HarnessId harness;
  rt::Sender<harness::SteerMessage> tx;
  std::shared_ptr<RoutedQueue> routed;
  std::shared_ptr<std::atomic<bool>> fork_history_sent;
  std::shared_ptr<std::atomic<bool>> ending;
};

enum class Delivery : std::uint8_t { kSent, kUpdatePending, kClosed };

// Sends `message` into the run and records `record` at the back of its
// routed steers, under the registry's update lock (then the queue's lock);
// `record.routed_while_ending` is read there. Waits while the channel is
// full (10 ms apart on the runtime's clock).
boost::asio::awaitable<Delivery> deliver_steer(std::shared_ptr<RunDriver::State> state, SteerTarget target,
                                               harness::SteerMessage message, sessions::RoutedSteer record);

// Removes the routed steers with `message_id`; true when one was there (the
// run never took it up).
bool withdraw_routed(RoutedQueue& routed, std::string_view message_id);

// The prompt an agent receives: as it is for OpenCode, else with the
// harness's own forms of invocations.
[[nodiscard]] std::string prompt_for(const proto::HarnessId& harness, const std::string& text);

}  // namespace quarn::engine::run
