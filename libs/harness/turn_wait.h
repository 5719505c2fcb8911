// The run driver's turn wait: fifteen event sources looked at in a fixed
// order every time, so that when several are ready the lowest number wins
// (shutdown before everything, the side channel before the harness stream,
// the commit and quiescence timers last).
//
//   turn_wait::Inputs in{...};                  // receivers, notifications, deadlines
//   turn_wait::TurnWait wait(in, disabled_bits);
//   turn_wait::Outcome o = co_await wait.next();
//   switch (o.source) {
//     case turn_wait::kStream: handle(std::move(o.item)); break;
//     ...
//   }
//
// The sources are built afresh per wait and dropped with the TurnWait; the
// receivers they watch remember what they have seen across waits. One owner
// (the run driver's task) at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "harness/harness.h"
#include "proto/entities.h"
#include "rt/channel.h"
#include "rt/clock.h"
#include "rt/notify.h"
#include "rt/time.h"
#include "rt/watch.h"

namespace quarn::harness::turn_wait {

// The sources, in the order they are looked at.
enum : std::size_t {
  kShutdown = 0,        // engine shutdown state changed or closed (both count)
  kShutdownGrace,       // timer
  kTick,                // 5-second tick
  kBackgroundTasks,     // background task list changed (closed does not count)
  kWaiting,             // waiting list changed (closed does not count)
  kWakeDeadline,        // timer
  kWake,                // wake notification
  kActivity,            // session activity notification
  kRetire,              // timer due when the wait was built
  kEngineState,         // engine-wide state changed (closed does not count)
  kIdle,                // timer
  kSideEvents,          // side event channel (closed and empty does not count)
  kStream,              // the harness's event stream: an item or its end
  kCommit,              // timer
  kQuiesce,             // timer
  kSourceCount,
};
// The outcome when every source is disabled.
inline constexpr std::size_t kAllDisabled = kSourceCount;

// Bit i set: source i is skipped.
using DisableBits = std::uint64_t;
constexpr DisableBits bit(std::size_t source) { return DisableBits{1} << source; }

// What the sources watch. Everything referenced must outlive the TurnWait.
// A timer without a deadline is built at the current instant and disabled.
struct Inputs {
  rt::Clock* clock = nullptr;
  rt::WatchReceiver<bool>* shutdown = nullptr;
  std::optional<rt::Clock::TimePoint> shutdown_grace;
  rt::Interval* tick = nullptr;
  rt::WatchReceiver<std::vector<proto::BackgroundTask>>* background_tasks = nullptr;
  rt::WatchReceiver<std::vector<proto::WaitingOn>>* waiting = nullptr;
  std::optional<rt::Clock::TimePoint> wake_deadline;
  rt::Notify* wake = nullptr;
  rt::Notify* activity = nullptr;
  rt::WatchReceiver<bool>* engine_state = nullptr;
  std::optional<rt::Clock::TimePoint> idle_deadline;
  rt::Receiver<proto::AgentEvent>* side_events = nullptr;
  EventStream* stream = nullptr;
  std::optional<rt::Clock::TimePoint> commit_deadline;
  std::optional<rt::Clock::TimePoint> quiesce_deadline;
};

// The result of one wait. Values are set only for the sources that carry one.
struct Outcome {
  std::size_t source = kAllDisabled;
  bool shutdown_changed = false;                    // kShutdown: changed (true) or closed (false)
  rt::Clock::TimePoint tick{};                      // kTick
  std::optional<proto::AgentEvent> side_event;      // kSideEvents
  std::optional<EventItem> item;                    // kStream: none at the stream's end
};

class TurnWait {
 public:
  // Waits this many times in a row without yielding, then lets other tasks run.
  static constexpr unsigned kBudget = 128;

  // `disabled` is the run driver's bits for this wait; a null pointer among
  // the inputs disables its source.
  TurnWait(const Inputs& in, DisableBits disabled);
  TurnWait(const TurnWait&) = delete;
  TurnWait& operator=(const TurnWait&) = delete;
  ~TurnWait();

  // The first source that completes and counts, or kAllDisabled.
  boost::asio::awaitable<Outcome> next();

  DisableBits disabled() const { return disabled_; }

 private:
  struct Built;
  std::unique_ptr<Built> built_;
  DisableBits disabled_;
};

}  // namespace quarn::harness::turn_wait
