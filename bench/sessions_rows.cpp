// Republishing the session rows after one row changes, with 2,000 rows.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/sessions/engine.h"

namespace {

using quarn::engine::sessions::SessionsEngine;
using quarn::proto::SessionStatus;

void BM_RepublishRowsAfterOneChange(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  auto engine = SessionsEngine::create("dev-a", nullptr, nullptr);
  auto& inner = engine.inner();
  for (std::size_t i = 0; i < rows; ++i) {
    const std::string chat = "chat-" + std::to_string(i) + "-0b8f0c62-7c3e-4d55-9f0e-3a1d2c4b5e6f";
    inner.set_status_with_completion(chat, SessionStatus::kIdle, false, std::string("turn-" + std::to_string(i)),
                                     quarn::proto::DoneStatus::kCompleted);
    inner.set_background_tasks(chat, {quarn::proto::BackgroundTask{"t1", "npm run dev", "dev server", {}}});
  }
  auto rx = engine.watch_sessions();
  std::uint32_t n = 0;
  for (auto _ : state) {
    inner.set_running_subagents("chat-1000-0b8f0c62-7c3e-4d55-9f0e-3a1d2c4b5e6f", ++n % 2);
    benchmark::DoNotOptimize(rx.get_and_update());
  }
  state.SetLabel(std::to_string(engine.sessions()->size()) + " rows");
}
BENCHMARK(BM_RepublishRowsAfterOneChange)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
