// Document host: opening a stored 10,000-entry chat, its tail opening, and a
// delta save after one appended entry. Real SQLite files in a temporary
// folder.
#include <benchmark/benchmark.h>

#include "base/testing/temp_dir.h"
#include "doc/session_doc.h"
#include "engine/dochost/chat_persistence.h"
#include "engine/dochost/doc_host.h"
#include "engine/dochost/transcript_openings.h"
#include "store/docs_store.h"

namespace {

using namespace quarn;
using engine::dochost::ChatPersistence;
using engine::dochost::DocHost;
using engine::dochost::DocHostConfig;

doc::SessionMessageEntry make_entry(int i) {
  doc::SessionMessageEntry e;
  e.id = "e" + std::to_string(i);
  e.role = i % 2 ? doc::MessageRole::Assistant : doc::MessageRole::User;
  e.parts.push_back(doc::MessagePart::text("t0", "entry " + std::to_string(i) + " with a little text in it"));
  e.created_at = 1'700'000'000'000 + i;
  e.device_id = "bench";
  e.status = doc::MessageStatus::Complete;
  return e;
}

// A store holding chat "c": 10,000 entries, saved at epoch 2.
struct StoredChat {
  testing::TempDir dir;
  std::shared_ptr<store::DocsStore> store = store::DocsStore::open(dir.path() / "docs.sqlite3").value();
  StoredChat() {
    auto d = doc::SessionDoc::init("c").value();
    for (int i = 0; i < 10'000; ++i) (void)d.push_message(make_entry(i));
    (void)store->save_snapshot_with_cursor("c", d.export_snapshot().value(), 0, 2);
  }
  DocHost host() const {
    DocHostConfig c;
    c.device_id = "bench";
    return DocHost::create(store, std::move(c));
  }
};

StoredChat& stored() {
  static StoredChat chat;
  return chat;
}

void BM_OpenStoredChat10k(benchmark::State& state) {
  auto& chat = stored();
  for (auto _ : state) {
    auto host = chat.host();
    auto h = host.open("c");
    if (!h) state.SkipWithError(h.error().message().c_str());
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_OpenStoredChat10k)->Unit(benchmark::kMillisecond);

void BM_TailOpening10k(benchmark::State& state) {
  auto& chat = stored();
  auto host = chat.host();
  auto keep = host.open("c");
  for (auto _ : state) {
    auto frame = engine::dochost::open_tail_doc_messages(host, "c");
    if (!frame) state.SkipWithError(frame.error().message().c_str());
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_TailOpening10k)->Unit(benchmark::kMillisecond);

void BM_DeltaSaveAfterOneEntry(benchmark::State& state) {
  testing::TempDir dir;
  auto st = store::DocsStore::open(dir.path() / "docs.sqlite3").value();
  auto d = std::make_shared<doc::SessionDoc>(doc::SessionDoc::init("c").value());
  for (int i = 0; i < 2'000; ++i) (void)d->push_message(make_entry(i));
  auto p = ChatPersistence::create(d, st, "c", 0, std::nullopt);
  p->note_change(true);  // the base
  int i = 2'000;
  for (auto _ : state) {
    state.PauseTiming();
    (void)d->push_message(make_entry(i++));
    state.ResumeTiming();
    p->note_change(false);  // no worker: saves here (a delta; every 512th folds the deltas)
  }
}
BENCHMARK(BM_DeltaSaveAfterOneEntry)->Unit(benchmark::kMicrosecond);

}  // namespace
