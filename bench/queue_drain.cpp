// Host drain: one pass of the command drain over a chat holding 1,000
// resolved commands and none pending (target: under 5 ms). Real documents
// store in a temporary folder, the real sessions engine.
#include <benchmark/benchmark.h>

#include "base/testing/temp_dir.h"
#include "doc/session_doc.h"
#include "engine/dochost/drain.h"
#include "engine/sessions/engine.h"
#include "engine/sessions/run_journal.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "store/docs_store.h"

namespace {

using namespace quarn;
using engine::dochost::DocHost;
using engine::dochost::DocHostConfig;
using engine::dochost::HostDrain;

class NoHarnesses final : public engine::sessions::HarnessRegistry {
 public:
  std::vector<engine::sessions::HarnessDescriptor> descriptors() const override { return {}; }
  bool update_pending(const proto::HarnessId&) const override { return false; }
  bool native_subagents(const proto::HarnessId&) const override { return false; }
};

struct ResolvedChat {
  testing::TempDir dir;
  std::shared_ptr<store::DocsStore> store = store::DocsStore::open(dir.path() / "docs.sqlite3").value();
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  DocHost host = make_host();
  engine::sessions::SessionsEngine sessions = engine::sessions::SessionsEngine::create(
      "bench", engine::sessions::RunJournal::open(dir.path() / "journals").value(), std::make_shared<NoHarnesses>());
  std::shared_ptr<engine::dochost::ChatDocHandle> chat = host.open_local("c").value();
  HostDrain drains{host, store, sessions, {}};

  ResolvedChat() {
    for (int i = 0; i < 1'000; ++i) {
      doc::SessionCommandEntry e;
      e.id = "cmd-" + std::to_string(i);
      e.payload = doc::CommandInterrupt{};
      e.issued_by = "bench";
      e.issued_at = 1'700'000'000'000 + i;
      e.status = i % 2 ? doc::SessionCommandStatus::Applied : doc::SessionCommandStatus::Rejected;
      (void)chat->doc()->queue_command(e);
    }
  }
  DocHost make_host() {
    DocHostConfig c;
    c.device_id = "bench";
    c.runtime = runtime.handle();
    return DocHost::create(store, std::move(c));
  }
};

void BM_CommandDrainOver1000Resolved(benchmark::State& state) {
  ResolvedChat chat;
  for (auto _ : state) {
    rt::block_on(chat.runtime.handle(), chat.drains.drain_command_kind(chat.chat, false));
  }
}
BENCHMARK(BM_CommandDrainOver1000Resolved)->Unit(benchmark::kMillisecond);

}  // namespace
