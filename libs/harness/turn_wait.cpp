#include "harness/turn_wait.h"

#include "rt/select.h"
#include "rt/task.h"

namespace quarn::harness::turn_wait {

namespace {

// A source that never completes, standing in for an input that is absent
// (its bit is set, so it is never looked at).
class Never final : public rt::Source {
 public:
  rt::Poll poll(rt::internal::Waiter&) override { return rt::Poll::skip; }
  void unregister() noexcept override {}
};

// Counts waits on this thread: the runtime has no cooperative budget, so a
// turn whose sources are always ready lets other tasks run now and then.
thread_local unsigned consecutive_waits = 0;

}  // namespace

struct TurnWait::Built {
  Never never;
  std::optional<rt::ChangedSource<bool>> shutdown;
  std::optional<rt::Sleep> grace;
  std::optional<rt::ChangedSource<std::vector<proto::BackgroundTask>>> tasks;
  std::optional<rt::ChangedSource<std::vector<proto::WaitingOn>>> waiting;
  std::optional<rt::Sleep> wake_deadline;
  std::optional<rt::NotifiedSource> wake;
  std::optional<rt::NotifiedSource> activity;
  std::optional<rt::Sleep> retire;
  std::optional<rt::ChangedSource<bool>> engine_state;
  std::optional<rt::Sleep> idle;
  std::optional<rt::RecvSource<proto::AgentEvent>> side;
  std::optional<rt::RecvSource<EventItem>> stream;
  std::optional<rt::Sleep> commit;
  std::optional<rt::Sleep> quiesce;
  rt::Interval* tick = nullptr;
  std::array<rt::Source*, kSourceCount> all{};
};

TurnWait::TurnWait(const Inputs& in, DisableBits disabled)
    : built_(std::make_unique<Built>()), disabled_(disabled) {
  Built& b = *built_;
  b.all.fill(&b.never);
  rt::Clock& clock = in.clock != nullptr ? *in.clock : rt::current_clock();
  const auto now = clock.now();
  auto timer = [&](std::optional<rt::Sleep>& slot, std::size_t i, const std::optional<rt::Clock::TimePoint>& at) {
    slot.emplace(clock, at.value_or(now));
    b.all[i] = &*slot;
    if (!at) disabled_ |= bit(i);
  };
  auto use = [&](auto& slot, std::size_t i, bool present, auto make) {
    if (!present) {
      disabled_ |= bit(i);
      return;
    }
    make(slot);
    b.all[i] = &*slot;
  };

  use(b.shutdown, kShutdown, in.shutdown != nullptr,
      [&](auto& s) { s.emplace(*in.shutdown, rt::OnClosed::counts); });
  timer(b.grace, kShutdownGrace, in.shutdown_grace);
  if (in.tick != nullptr) {
    b.tick = in.tick;
    b.all[kTick] = in.tick;
  } else {
    disabled_ |= bit(kTick);
  }
  use(b.tasks, kBackgroundTasks, in.background_tasks != nullptr,
      [&](auto& s) { s.emplace(*in.background_tasks, rt::OnClosed::skip); });
  use(b.waiting, kWaiting, in.waiting != nullptr, [&](auto& s) { s.emplace(*in.waiting, rt::OnClosed::skip); });
  timer(b.wake_deadline, kWakeDeadline, in.wake_deadline);
  use(b.wake, kWake, in.wake != nullptr, [&](auto& s) { s.emplace(*in.wake); });
  use(b.activity, kActivity, in.activity != nullptr, [&](auto& s) { s.emplace(*in.activity); });
  timer(b.retire, kRetire, now);
  use(b.engine_state, kEngineState, in.engine_state != nullptr,
      [&](auto& s) { s.emplace(*in.engine_state, rt::OnClosed::skip); });
  timer(b.idle, kIdle, in.idle_deadline);
  use(b.side, kSideEvents, in.side_events != nullptr,
      [&](auto& s) { s.emplace(*in.side_events, rt::OnClosed::skip); });
  use(b.stream, kStream, in.stream != nullptr, [&](auto& s) { s.emplace(*in.stream, rt::OnClosed::counts); });
  timer(b.commit, kCommit, in.commit_deadline);
  timer(b.quiesce, kQuiesce, in.quiesce_deadline);
}

TurnWait::~TurnWait() = default;

boost::asio::awaitable<Outcome> TurnWait::next() {
  if (++consecutive_waits >= kBudget) {
    consecutive_waits = 0;
    co_await rt::yield_now();
  }
  Built& b = *built_;
  const std::size_t which = co_await rt::select_biased(std::span<rt::Source* const>(b.all), disabled_);
  Outcome out;
  out.source = which;
  switch (which) {
    case kShutdown:
      out.shutdown_changed = b.shutdown->changed();
      break;
    case kTick:
      out.tick = b.tick->last_tick();
      break;
    case kSideEvents:
      out.side_event = b.side->take();
      break;
    case kStream:
      out.item = b.stream->take();
      break;
    default:
      break;
  }
  co_return out;
}

}  // namespace quarn::harness::turn_wait
