// The turn driver's event pipeline: 10,000 text deltas of one turn, from the
// harness stream to the committed assistant message (target: <= 100 ms).
#include <thread>

#include <benchmark/benchmark.h>

#include "base/testing/temp_dir.h"
#include "doc/session_doc.h"
#include "engine/run/engine_sessions.h"
#include "engine/run/tests/run_fakes.h"
#include "engine/sessions/engine.h"
#include "engine/sessions/run_journal.h"
#include "engine/run/turn_driver.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace {

using namespace quarn;
using engine::run::fakes::RecordingSessions;
using engine::run::fakes::ScriptedHarness;

// The sessions engine with no neighbours wired, over a journal in a temporary folder.
class NoRegistry final : public engine::sessions::HarnessRegistry {
 public:
  std::vector<engine::sessions::HarnessDescriptor> descriptors() const override { return {}; }
  bool update_pending(const proto::HarnessId&) const override { return false; }
  bool native_subagents(const proto::HarnessId&) const override { return false; }
};

// range(1): 0 drives a recording double of the sessions state, 1 the real
// sessions engine (journal, rows).
void BM_TurnDriverTextDeltas(benchmark::State& state) {
  const int deltas = static_cast<int>(state.range(0));
  const bool real_sessions = state.range(1) != 0;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  quarn::testing::TempDir dir;
  for (auto _ : state) {
    auto harness = std::make_shared<ScriptedHarness>();
    harness->steering = false;  // the run ends with the turn
    std::shared_ptr<engine::run::RunSessions> sessions = std::make_shared<RecordingSessions>();
    if (real_sessions) {
      auto journal = engine::sessions::RunJournal::open(dir.path() / "journals").value();
      auto engine = engine::sessions::SessionsEngine::create("dev", journal, std::make_shared<NoRegistry>());
      sessions = std::make_shared<engine::run::EngineRunSessions>(engine.shared());
    }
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
BENCHMARK(BM_TurnDriverTextDeltas)->Args({10000, 0})->Args({10000, 1})->Unit(benchmark::kMillisecond);

}  // namespace
