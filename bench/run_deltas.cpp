// The turn driver's event pipeline: 10,000 text deltas of one turn, from the
// harness stream to the committed assistant message (target: <= 100 ms).
#include <thread>

#include <benchmark/benchmark.h>

#include "doc/session_doc.h"
#include "engine/run/tests/run_fakes.h"
#include "engine/run/turn_driver.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace {

using namespace quarn;
using engine::run::fakes::RecordingSessions;
using engine::run::fakes::ScriptedHarness;

void BM_TurnDriverTextDeltas(benchmark::State& state) {
  const int deltas = static_cast<int>(state.range(0));
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  for (auto _ : state) {
    auto harness = std::make_shared<ScriptedHarness>();
    harness->steering = false;  // the run ends with the turn
    auto sessions = std::make_shared<RecordingSessions>();
    auto doc = std::make_shared<doc::SessionDoc>(doc::SessionDoc::init("c1").value());
    auto stop = rt::watch(false);
    auto inject = rt::unbounded<proto::AgentEvent>();
    engine::run::TurnRun run;
    run.chat_id = "c1";
    run.run_id = "r1";
    run.device_id = "dev";
    run.harness_id = harness->id();
    run.harness = harness;
    run.doc = doc;
    run.sessions = sessions;
    run.inject_rx = std::move(inject.second);
    run.stop_rx = stop.second;
    run.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    auto task = rt::spawn(runtime.handle(), engine::run::drive_run(std::move(run)));
    while (!harness->launched()) std::this_thread::yield();
    for (int i = 0; i < deltas; ++i) harness->send(proto::AgentEvent{proto::AgentEvent::TextDelta{"word "}});
    harness->send(proto::AgentEvent{proto::AgentEvent::Done{}});
    (void)task.wait();
    if (doc->read_entries().value().size() != 1) state.SkipWithError("the turn was not committed");
  }
  state.SetItemsProcessed(state.iterations() * deltas);
}
BENCHMARK(BM_TurnDriverTextDeltas)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
