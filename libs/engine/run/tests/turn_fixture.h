// The turn driver alone: a scripted harness, a recording sessions state, a
// real session document and the runtime on a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <map>

#include "base/testing/captured_log.h"
#include "doc/session_doc.h"
#include "engine/run/turn_driver.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "run_fakes.h"

namespace quarn::engine::run::fakes {

using proto::AgentEvent;

class TurnDriver : public ::testing::Test {
 protected:
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .clock = clock}};
  std::shared_ptr<fakes::ScriptedHarness> harness = std::make_shared<fakes::ScriptedHarness>();
  std::shared_ptr<fakes::RecordingSessions> sessions = std::make_shared<fakes::RecordingSessions>();
  std::shared_ptr<doc::SessionDoc> doc = std::make_shared<doc::SessionDoc>(doc::SessionDoc::init("c1").value());
  std::pair<rt::WatchSender<bool>, rt::WatchReceiver<bool>> stop = rt::watch(false);
  std::pair<rt::UnboundedSender<AgentEvent>, rt::Receiver<AgentEvent>> inject = rt::unbounded<AgentEvent>();
  std::shared_ptr<PendingInputs> pending = std::make_shared<PendingInputs>();
  std::map<std::string, std::string> env;
  int ids = 0;
  rt::JoinHandle<void> task;
  quarn::testing::CapturedLog log{"quarn::engine::run"};

  TurnRun make_run() {
    TurnRun run;
    run.chat_id = "c1";
    run.run_id = "r1";
    run.user_message_id = "u1";
    run.device_id = "dev-1";
    run.harness_id = harness->id();
    run.harness = harness;
    run.request.prompt = "hello";
    run.request.cwd = "/tmp";
    run.doc = doc;
    run.sessions = sessions;
    run.inject_rx = std::move(inject.second);
    run.stop_rx = stop.second;
    run.pending_answers = pending;
    run.ask = make_ask_person(pending, inject.first, runtime.handle(), [this] { return "q" + std::to_string(++ids); });
    run.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    run.new_id = [this] { return "m" + std::to_string(++ids); };
    return run;
  }
  void start(TurnRun run) {
    task = rt::spawn(runtime.handle(), drive_run(std::move(run)));
    ASSERT_TRUE(eventually([&] { return harness->launched(); }));
  }
  void start() { start(make_run()); }
  // A new harness, sessions state, document and inject channel: the next case of a table.
  void fresh() {
    harness = std::make_shared<fakes::ScriptedHarness>();
    sessions = std::make_shared<fakes::RecordingSessions>();
    doc = std::make_shared<doc::SessionDoc>(doc::SessionDoc::init("c1").value());
    inject = rt::unbounded<AgentEvent>();
  }
  // Waits until the driver has published `n` events.
  void published(std::size_t n) {
    ASSERT_TRUE(eventually([&] { return sessions->events().size() >= n; })) << sessions->events().size();
  }
  void ended() {
    ASSERT_TRUE(eventually([&] { return sessions->ended(); }));
    ASSERT_TRUE(task.wait().has_value());
  }
  // Waits until a timer at `deadline` is armed, then moves the clock there.
  void advance_to(rt::Clock::TimePoint deadline) {
    ASSERT_TRUE(eventually([&] {
      auto next = clock->next_deadline();
      return next && *next <= deadline;
    }));
    clock->set(deadline);
  }
  // Moves the clock on in 100 ms steps until `done` holds (ten seconds of
  // real time at the most), so timers armed late still fire.
  bool step_until(const std::function<bool()>& done) {
    return eventually([&] {
      clock->advance(std::chrono::milliseconds(100));
      return done();
    });
  }
  std::vector<doc::SessionMessageEntry> entries() { return doc->read_entries().value(); }

  // A run still alive (parked) ends when its stream closes.
  void TearDown() override {
    if (!task || task.is_finished()) return;
    if (harness->launched()) harness->close();
    EXPECT_TRUE(task.wait().has_value());
  }
};


}  // namespace quarn::engine::run::fakes
