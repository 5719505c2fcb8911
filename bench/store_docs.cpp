// Documents store: delta appends of a small and a 1 MiB update, and a load
// that merges 512 small deltas into their snapshot. Real SQLite files in a
// temporary folder (synchronous commits as the store sets them).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

#include "crdt/document.h"
#include "store/docs_store.h"

namespace {

using quarn::store::Bytes;
using quarn::store::DocsStore;

struct Folder {
  std::filesystem::path path;
  explicit Folder(const char* tag) {
    path = std::filesystem::temp_directory_path() / ("quarn-bench-" + std::string(tag) + "-" +
                                                      std::to_string(::getpid()));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~Folder() { std::filesystem::remove_all(path); }
};

void append(benchmark::State& state, std::size_t size, int resave_every) {
  Folder dir(size > 1000 ? "big" : "small");
  auto store = *DocsStore::open(dir.path / "docs.sqlite3");
  const Bytes base(4096, 1);
  const Bytes delta(size, 2);
  auto token = *store->save_snapshot("c", base);
  int n = 0;
  for (auto _ : state) {
    if (++n % resave_every == 0) {
      // The owner saves the whole document now and then; deltas start over.
      state.PauseTiming();
      token = *store->save_snapshot("c", base);
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(store->append_snapshot_delta("c", token, delta, static_cast<std::uint64_t>(n)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_AppendDelta300B(benchmark::State& state) { append(state, 300, 512); }
void BM_AppendDelta1MiB(benchmark::State& state) { append(state, 1 << 20, 32); }

void BM_Load512Deltas(benchmark::State& state) {
  Folder dir("load");
  auto store = *DocsStore::open(dir.path / "docs.sqlite3");
  auto doc = quarn::crdt::Document::create();
  auto text = doc->get_text("t");
  (void)text.insert(0, "start");
  doc->commit();
  auto token = *store->save_snapshot("c", *doc->export_snapshot());
  auto seen = doc->version_vector();
  for (int i = 0; i < 512; ++i) {
    (void)text.insert(text.to_string().size(), "edit " + std::to_string(i) + "; ");
    doc->commit();
    (void)store->append_snapshot_delta("c", token, *doc->export_updates(seen), static_cast<std::uint64_t>(i));
    seen = doc->version_vector();
  }
  for (auto _ : state) {
    auto loaded = store->load_snapshot("c");
    benchmark::DoNotOptimize(loaded);
  }
}

}  // namespace

BENCHMARK(BM_AppendDelta300B)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_AppendDelta1MiB)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Load512Deltas)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
