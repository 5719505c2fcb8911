#include "harness/turn_wait.h"

#include <gtest/gtest.h>

#include "rt/runtime.h"
#include "rt/task.h"

namespace quarn::harness::turn_wait {
namespace {

proto::AgentEvent text(std::string t) { return proto::AgentEvent{proto::AgentEvent::TextDelta{std::move(t)}}; }

// The run driver's inputs, with every source present but nothing ready.
struct Fixture {
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .clock = clock}};
  std::pair<rt::WatchSender<bool>, rt::WatchReceiver<bool>> shutdown = rt::watch(false);
  std::pair<rt::WatchSender<bool>, rt::WatchReceiver<bool>> engine = rt::watch(false);
  std::pair<rt::WatchSender<std::vector<proto::BackgroundTask>>, rt::WatchReceiver<std::vector<proto::BackgroundTask>>>
      tasks = rt::watch(std::vector<proto::BackgroundTask>{});
  std::pair<rt::WatchSender<std::vector<proto::WaitingOn>>, rt::WatchReceiver<std::vector<proto::WaitingOn>>> waiting =
      rt::watch(std::vector<proto::WaitingOn>{});
  rt::Interval tick{*clock, std::chrono::seconds(5), clock->now() + std::chrono::seconds(5)};
  rt::Notify wake, activity;
  std::pair<rt::UnboundedSender<proto::AgentEvent>, rt::Receiver<proto::AgentEvent>> side =
      rt::unbounded<proto::AgentEvent>();
  std::pair<rt::UnboundedSender<EventItem>, rt::Receiver<EventItem>> stream = rt::unbounded<EventItem>();

  Inputs inputs() {
    Inputs in;
    in.clock = clock.get();
    in.shutdown = &shutdown.second;
    in.tick = &tick;
    in.background_tasks = &tasks.second;
    in.waiting = &waiting.second;
    in.wake = &wake;
    in.activity = &activity;
    in.engine_state = &engine.second;
    in.side_events = &side.second;
    in.stream = &stream.second;
    return in;
  }
  Outcome wait(const Inputs& in, DisableBits bits = bit(kRetire)) {
    return rt::block_on(runtime.handle(), [&]() -> boost::asio::awaitable<Outcome> {
      TurnWait w(in, bits);
      co_return co_await w.next();
    }());
  }
};

TEST(TurnWait, LowestReadySourceWins) {
  Fixture f;
  ASSERT_TRUE(f.stream.first.send(text("hi")));
  Inputs in = f.inputs();
  in.shutdown_grace = f.clock->now();
  in.commit_deadline = f.clock->now();
  EXPECT_EQ(f.wait(in).source, kShutdownGrace);

  // Against the commit and quiescence timers the event goes first.
  in.shutdown_grace.reset();
  in.quiesce_deadline = f.clock->now();
  Outcome o = f.wait(in);
  ASSERT_EQ(o.source, kStream);
  ASSERT_TRUE(o.item && *o.item);
  EXPECT_EQ(**o.item, text("hi"));
  EXPECT_EQ(f.wait(in).source, kCommit);

  // The side channel goes before the stream, and the retire timer fires at its first look.
  ASSERT_TRUE(f.side.first.send(text("side")));
  ASSERT_TRUE(f.stream.first.send(text("main")));
  EXPECT_EQ(f.wait(in, 0).source, kRetire);
  o = f.wait(in);
  ASSERT_EQ(o.source, kSideEvents);
  EXPECT_EQ(o.side_event, text("side"));
  EXPECT_EQ(f.wait(in).source, kStream);
}

TEST(TurnWait, ClosedListsAndChannelsAreSkippedButShutdownCounts) {
  Fixture f;
  f.tasks.first.close();
  f.waiting.first.close();
  f.engine.first.close();
  f.side.first = {};
  ASSERT_TRUE(f.stream.first.send(text("ev")));
  Inputs in = f.inputs();
  EXPECT_EQ(f.wait(in).source, kStream);

  f.stream.first = {};
  Outcome end = f.wait(in);
  EXPECT_EQ(end.source, kStream);
  EXPECT_FALSE(end.item.has_value());  // the stream's end

  f.shutdown.first.close();
  Outcome down = f.wait(in);
  EXPECT_EQ(down.source, kShutdown);
  EXPECT_FALSE(down.shutdown_changed);
}

TEST(TurnWait, DisabledSourcesNeverAnswer) {
  Fixture f;
  Inputs in = f.inputs();
  EXPECT_EQ(f.wait(in, (bit(kSourceCount) - 1)).source, kAllDisabled);

  // A due but disabled idle timer never answers; the commit timer that
  // becomes due while the wait is parked does.
  auto waited = rt::spawn(f.runtime.handle(), [&]() -> boost::asio::awaitable<Outcome> {
    Inputs later = f.inputs();
    later.idle_deadline = f.clock->now();
    later.commit_deadline = f.clock->now() + std::chrono::seconds(2);
    TurnWait w(later, bit(kRetire) | bit(kIdle));
    co_return co_await w.next();
  }());
  f.clock->wait_armed(2);
  f.clock->advance(std::chrono::seconds(2));
  auto r = waited.wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->source, kCommit);
}

TEST(TurnWait, ChangesPublishedBetweenWaitsAreSeen) {
  Fixture f;
  Inputs in = f.inputs();
  f.waiting.first.send({proto::WaitingOn{"a", proto::WaitingKind::kAgent, "x"}});
  EXPECT_EQ(f.wait(in).source, kWaiting);
  f.wake.notify_one();
  f.shutdown.first.send(true);
  Outcome o = f.wait(in);
  EXPECT_EQ(o.source, kShutdown);
  EXPECT_TRUE(o.shutdown_changed);
  EXPECT_EQ(f.wait(in).source, kWake);
  f.clock->advance(std::chrono::seconds(5));
  o = f.wait(in);
  EXPECT_EQ(o.source, kTick);
  EXPECT_EQ(o.tick, f.clock->now());
}

}  // namespace
}  // namespace quarn::harness::turn_wait
