// The harness registry's hot operations, asked before every run, title
// request and harness list: resolve, the enabled set, the descriptors and the
// update mark. Adapters are cheap doubles whose probes answer at once, so the
// figures are the registry's own cost.
#include <memory>

#include <benchmark/benchmark.h>

#include "engine/harnesses/platform.h"

namespace {

using quarn::engine::harnesses::AdapterRow;
using quarn::engine::harnesses::HarnessInfo;
using quarn::engine::harnesses::HarnessPtr;
using quarn::engine::harnesses::HarnessRegistry;
using quarn::engine::harnesses::PlatformAdapters;
using quarn::proto::HarnessId;

class Described final : public quarn::harness::Harness {
 public:
  explicit Described(HarnessInfo info) : info_(std::move(info)) {}
  HarnessId id() const override { return info_.id; }
  std::string display_name() const override { return info_.name; }
  std::span<const quarn::proto::ReasoningLevel> reasoning_levels() const override { return info_.reasoning_levels; }
  bool reconfigures_in_place(const quarn::proto::RunRequest&, const quarn::proto::RunRequest&) const override {
    return false;
  }
  std::span<const quarn::proto::AccessMode> access_modes() const override { return info_.access_modes; }
  Async<std::vector<quarn::proto::Model>> models() const override { co_return std::vector<quarn::proto::Model>{}; }
  Async<quarn::harness::EventStream> run(quarn::proto::RunRequest, quarn::harness::RunContext) const override {
    co_return std::unexpected(quarn::harness::HarnessError::other("not here"));
  }

 private:
  HarnessInfo info_;
};

std::shared_ptr<HarnessRegistry> every_row() {
  PlatformAdapters adapters;
  adapters.prewarm = [] {};
  adapters.mock = [](std::vector<quarn::proto::AgentEvent>) {
    HarnessInfo mock;
    mock.id = HarnessId::Kind::Mock;
    mock.name = "Mock";
    return std::make_shared<Described>(mock);
  };
  for (const HarnessInfo& row : quarn::engine::harnesses::platform_descriptors()) {
    adapters.rows[row.id.kind()] = AdapterRow{
        [] { return true; },
        [row]() -> std::expected<HarnessPtr, quarn::harness::HarnessError> { return std::make_shared<Described>(row); }};
  }
  return quarn::engine::harnesses::registry_for_platform("linux", std::move(adapters));
}

void BM_HarnessRegistryResolve(benchmark::State& state) {
  auto registry = every_row();
  (void)registry->resolve(HarnessId::Kind::Codex);
  for (auto _ : state) benchmark::DoNotOptimize(registry->resolve(HarnessId::Kind::Codex));
}
BENCHMARK(BM_HarnessRegistryResolve);

void BM_HarnessRegistryEnabledSet(benchmark::State& state) {
  auto registry = every_row();
  for (auto _ : state) benchmark::DoNotOptimize(registry->enabled_set());
}
BENCHMARK(BM_HarnessRegistryEnabledSet);

void BM_HarnessRegistryDescriptors(benchmark::State& state) {
  auto registry = every_row();
  for (auto _ : state) benchmark::DoNotOptimize(registry->descriptors());
}
BENCHMARK(BM_HarnessRegistryDescriptors);

void BM_HarnessRegistryUpdatePending(benchmark::State& state) {
  auto registry = every_row();
  registry->begin_update(HarnessId::Kind::Cursor);
  for (auto _ : state) benchmark::DoNotOptimize(registry->update_pending(HarnessId::Kind::Codex));
}
BENCHMARK(BM_HarnessRegistryUpdatePending);

}  // namespace
