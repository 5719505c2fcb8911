// Registry document: replay behind a long queue, commits onto it, full server
// states, cached list reads, loading a base with many deltas, and deltas.
#include <benchmark/benchmark.h>

#include "doc/registry/registry_doc.h"
#include "proto/entities.h"

namespace {

using quarn::doc::registry::FieldMap;
using quarn::doc::registry::OpKind;
using quarn::doc::registry::RegistryDoc;
using quarn::doc::registry::RegistryRow;
namespace json = quarn::json;

FieldMap chat_fields(int i) {
  return {{"id", json::Value(json::String("c" + std::to_string(i)))},
          {"deviceId", json::Value(json::String("dev-a"))},
          {"title", json::Value(json::String("Chat number " + std::to_string(i)))},
          {"createdAt", json::Value(static_cast<std::int64_t>(1734270000000 + i))}};
}

// 1,000 single-op batches of distinct rows (nothing compacts).
void fill_queue(RegistryDoc& doc, int n) {
  for (int i = 0; i < n; ++i) doc.local_op("chats", "c" + std::to_string(i), OpKind::kUpsert, chat_fields(i));
}

void BM_EffectiveRowBehind1000Batches(benchmark::State& state) {
  RegistryDoc doc("dev-a");
  fill_queue(doc, 1000);
  for (auto _ : state) benchmark::DoNotOptimize(doc.effective_row("chats", "c500"));
}
BENCHMARK(BM_EffectiveRowBehind1000Batches)->Unit(benchmark::kMicrosecond);

void BM_CommitOntoThousandBatches(benchmark::State& state) {
  RegistryDoc doc("dev-a");
  fill_queue(doc, 1000);
  int i = 0;
  for (auto _ : state) {
    // An update of a fresh row each time: the queue is scanned but never shrinks.
    doc.local_op("spaces", "s" + std::to_string(i++), OpKind::kUpdate, {{"name", json::Value("x")}});
  }
}
BENCHMARK(BM_CommitOntoThousandBatches)->Unit(benchmark::kMicrosecond)->Iterations(200);

std::vector<RegistryRow> server_rows(int n) {
  std::vector<RegistryRow> rows;
  rows.reserve(n);
  for (int i = 0; i < n; ++i) {
    RegistryRow r;
    r.kind = "chats";
    r.id = "c" + std::to_string(i);
    r.seq = static_cast<std::uint64_t>(i);
    r.fields = chat_fields(i);
    for (const auto& [k, v] : r.fields) r.clocks.emplace(k, "1734270000000-000000-srv");
    rows.push_back(std::move(r));
  }
  return rows;
}

void BM_FullStateOf10000Rows(benchmark::State& state) {
  auto rows = server_rows(10000);
  for (auto _ : state) {
    state.PauseTiming();
    RegistryDoc doc("dev-a");
    auto copy = rows;
    state.ResumeTiming();
    benchmark::DoNotOptimize(doc.apply_state(1, true, 0, std::move(copy)));
  }
}
BENCHMARK(BM_FullStateOf10000Rows)->Unit(benchmark::kMillisecond);

void BM_ReadChatsAfterOneChange(benchmark::State& state) {
  RegistryDoc doc("dev-a");
  doc.apply_state(1, true, 0, server_rows(10000));
  (void)doc.read_chats();
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    doc.rename_chat("c" + std::to_string(i++ % 10000), "renamed");
    state.ResumeTiming();
    benchmark::DoNotOptimize(doc.read_chats());
  }
}
BENCHMARK(BM_ReadChatsAfterOneChange)->Unit(benchmark::kMillisecond);

void BM_Load10000RowsWith500Deltas(benchmark::State& state) {
  RegistryDoc doc("dev-a");
  doc.apply_state(1, true, 0, server_rows(10000));
  std::string base = *doc.to_bytes();
  doc.mark_saved();
  std::vector<std::string> deltas;
  for (int i = 0; i < 500; ++i) {
    auto rows = server_rows(1);
    rows[0].id = "d" + std::to_string(i);
    doc.apply_rows(2 + static_cast<std::uint64_t>(i), std::move(rows));
    deltas.push_back(**doc.delta_bytes());
    doc.mark_saved();
  }
  for (auto _ : state) benchmark::DoNotOptimize(RegistryDoc::from_saved(base, deltas, {}, "dev-a"));
}
BENCHMARK(BM_Load10000RowsWith500Deltas)->Unit(benchmark::kMillisecond);

void BM_DeltaAfterOneChange(benchmark::State& state) {
  RegistryDoc doc("dev-a");
  doc.apply_state(1, true, 0, server_rows(static_cast<int>(state.range(0))));
  doc.mark_saved();
  fill_queue(doc, 10);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto rows = server_rows(1);
    doc.apply_rows(2, std::move(rows));
    auto d = doc.delta_bytes();
    bytes = (*d)->size();
    doc.mark_saved();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DeltaAfterOneChange)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
