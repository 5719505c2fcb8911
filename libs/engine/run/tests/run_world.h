// The run driver on the real sessions engine: a journal in a temporary
// folder, document doubles, a scripted harness behind the registry, and the
// runtime on a manual clock.
#pragma once

#include <gtest/gtest.h>

#include "base/testing/captured_log.h"
#include <thread>

#include "engine/core/ids.h"
#include "engine/run/dispatch.h"
#include "engine/sessions/tests/sessions_fakes.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "run_fakes.h"

namespace quarn::engine::run::fakes {

using proto::HarnessId;
namespace sf = sessions::testing;

// A sessions engine over a real journal and document doubles, a scripted
// harness behind the registry, and the runtime on a manual clock.
struct World {
  World() {
    engine.set_doc_host(host);
    neighbours.resolve_harness = [this](const HarnessId& id)
        -> std::expected<std::shared_ptr<harness::Harness>, harness::HarnessError> {
      if (!registered) {
        return std::unexpected(
            harness::HarnessError::binary_not_found(std::string(HarnessId::variant_name(id.kind()))));
      }
      harness->harness_id = id;
      return harness;
    };
    neighbours.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  }

  RunDriver driver() { return RunDriver(engine, neighbours, runtime.handle()); }
  proto::RunRequest request(std::string prompt = "hello there") {
    proto::RunRequest r;
    r.prompt = std::move(prompt);
    r.cwd = dir.path().string();
    return r;
  }
  RunDriver::Result dispatch(std::optional<std::string> message_id, HarnessId harness_id = HarnessId::Kind::ClaudeCode,
                             bool idle_start = false) {
    return dispatch_request(request(), std::move(message_id), harness_id, idle_start);
  }
  RunDriver::Result dispatch_request(proto::RunRequest r, std::optional<std::string> message_id,
                                     HarnessId harness_id = HarnessId::Kind::ClaudeCode, bool idle_start = false) {
    RunDriver runs = driver();
    auto dispatching = runs.dispatch_inner("c1", harness_id, std::move(r), std::move(message_id), false, idle_start, 0, {});
    // Only a live run's end waits on the clock.
    if (live()) return pumped(std::move(dispatching));
    return rt::block_on(runtime.handle(), std::move(dispatching));
  }
  std::expected<SteerOutcome, core::EngineError> steer(std::string text, std::optional<std::string> message_id) {
    RunDriver runs = driver();
    return pumped(runs.steer_now(SteerRequest{"c1", std::move(text), std::move(message_id), {}, core::now_ms()}));
  }
  std::expected<SteerOutcome, core::EngineError> route(std::string text, std::optional<std::string> message_id) {
    RunDriver runs = driver();
    return pumped(runs.route_steer(SteerRequest{"c1", std::move(text), std::move(message_id), {}, core::now_ms()}));
  }
  // A first message answered and its runtime parked (the harness steers).
  std::string parked_run() {
    const std::string id = dispatch("m1").value();
    EXPECT_TRUE(eventually([&] { return harness->launched(); }));
    harness->send(proto::AgentEvent{proto::AgentEvent::TextDelta{"hi"}});
    harness->send(proto::AgentEvent{proto::AgentEvent::Done{}});
    EXPECT_TRUE(eventually([&] { return row() && row()->status == proto::SessionStatus::kIdle; }));
    return id;
  }
  std::size_t user_entries(std::string_view id) {
    std::size_t n = 0;
    for (const auto& e : entries()) n += e.id == id ? 1 : 0;
    return n;
  }
  // Runs `body` as a task, moving the manual clock on in 10 ms steps while
  // it waits on a timer (end_run polls the run table every 10 ms). Each step
  // first lets the runtime's threads catch up, so simulated time never runs
  // ahead of work that is already under way.
  template <typename T>
  T pumped(boost::asio::awaitable<T> body) {
    return finish(rt::spawn(runtime.handle(), std::move(body)));
  }
  template <typename T>
  T finish(rt::JoinHandle<T> task) {
    while (!task.is_finished()) {
      if (!clock->wait_armed(1, std::chrono::milliseconds(20))) continue;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      clock->advance(std::chrono::milliseconds(10));
    }
    return task.wait().value();
  }
  std::expected<bool, core::EngineError> end(std::string chat = "c1") {
    RunDriver runs = driver();
    return pumped(runs.end_run(std::move(chat)));
  }
  std::vector<doc::SessionMessageEntry> entries() { return host->handle("c1")->doc().read_entries().value(); }
  std::optional<proto::Session> row() { return engine.session_status("c1"); }
  bool live() { return engine.has_run("c1"); }

  quarn::testing::TempDir dir;
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .clock = clock}};
  std::shared_ptr<sessions::RunJournal> journal = sessions::RunJournal::open(dir.path() / "journals").value();
  std::shared_ptr<sf::FakeRegistry> registry = std::make_shared<sf::FakeRegistry>();
  sessions::SessionsEngine engine = sessions::SessionsEngine::create("dev-a", journal, registry);
  std::shared_ptr<sf::FakeDocHost> host = std::make_shared<sf::FakeDocHost>();
  std::shared_ptr<fakes::ScriptedHarness> harness = std::make_shared<fakes::ScriptedHarness>();
  bool registered = true;
  RunNeighbours neighbours;
};


}  // namespace quarn::engine::run::fakes
