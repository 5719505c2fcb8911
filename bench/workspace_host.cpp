// Workspace host: publishing the lists of an account of 10,000 chats after
// one chat changed, and a publish with nothing changed.
#include <benchmark/benchmark.h>

#include <mutex>

#include "base/testing/temp_dir.h"
#include "engine/workspace_host/workspace_host.h"
#include "rt/runtime.h"
#include "store/docs_store.h"

namespace {

namespace wh = quarn::engine::workspace_host;
using quarn::doc::registry::RegistryDoc;

struct Account {
  quarn::testing::TempDir dir;
  quarn::rt::Runtime runtime{quarn::rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  std::optional<wh::WorkspaceHost> host;

  explicit Account(int chats) {
    auto store = quarn::store::DocsStore::open(dir.path() / "docs.sqlite3").value();
    wh::HostConfig config;
    config.device_id = "dev-a";
    config.device_name = "Laptop";
    config.platform = "linux";
    config.local_only = true;
    wh::HostDeps deps;
    deps.runtime = runtime.handle();
    host.emplace(wh::WorkspaceHost::open(store, config, deps).value());
    // Written straight into the replica: no change signal, so the worker
    // does not publish beside the measured calls.
    edit([&](RegistryDoc& doc) {
      for (int i = 0; i < chats; ++i) {
        quarn::proto::Chat c;
        c.id = "c" + std::to_string(i);
        c.device_id = "dev-a";
        c.title = "Chat number " + std::to_string(i);
        c.cwd = "/work/project-" + std::to_string(i % 50);
        c.created_at = *quarn::base::UtcTime::from_unix_millis(1734270000000 + i);
        (void)doc.upsert_chat(c);
      }
    });
    host->publish_lists(false);
  }
  ~Account() {
    host.reset();
    runtime.shutdown();
  }
  template <typename F>
  void edit(F f) {
    std::lock_guard lock(host->replica()->mu);
    f(host->replica()->doc);
  }
};

void BM_PublishAfterOneChatChange10k(benchmark::State& state) {
  Account account(10000);
  int n = 0;
  for (auto _ : state) {
    account.edit([&](RegistryDoc& doc) { doc.rename_chat("c" + std::to_string(n % 10000), "t" + std::to_string(n)); });
    ++n;
    benchmark::DoNotOptimize(account.host->publish_lists(false));
  }
}
BENCHMARK(BM_PublishAfterOneChatChange10k)->Unit(benchmark::kMillisecond);

void BM_PublishNoChange10k(benchmark::State& state) {
  Account account(10000);
  wh::PublishReport report;
  for (auto _ : state) benchmark::DoNotOptimize(report = account.host->publish_lists(false));
  // Reading no list is the point: fail loudly if one was read.
  if (report != wh::PublishReport{}) state.SkipWithError("a publish with no change read a list");
}
BENCHMARK(BM_PublishNoChange10k)->Unit(benchmark::kMicrosecond);

}  // namespace
