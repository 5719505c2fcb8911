// Benchmarks of the replicated document: editing-trace replay (one commit at
// the end, or one per edit or transaction), snapshot encode and decode in
// both kinds (Arg 0: state snapshot, 1: history snapshot), merging two
// diverged replicas, a long list of small maps (the shape of a long chat)
// and a large snapshot import. Traces other than automerge-paper are used
// when the shared data folder has them, and skipped with the reason when not.
//
// Counters: `bytes` is the size of the encoded form where one is produced;
// `heap_MB` is the heap the benchmark's documents hold at the end of an
// iteration (mallinfo2 in-use bytes, measured against the start); `rss_peak_MB`
// is the process's peak resident size so far.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "crdt/document.h"
#include "crdt/encoding/editing_trace.h"

namespace {

using quarn::crdt::Document;
using quarn::crdt::SnapshotKind;
using quarn::crdt::VersionVector;
using Bytes = std::vector<std::uint8_t>;

double heap_in_use() {
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<double>(mi.uordblks + mi.hblkhd);
}

double rss_peak_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

SnapshotKind kind_of(const benchmark::State& state) {
  return state.range(0) == 0 ? SnapshotKind::State : SnapshotKind::History;
}

const char* kind_label(const benchmark::State& state) { return state.range(0) == 0 ? "state" : "history"; }

const quarn::crdt::encoding::EditingTrace& trace() {
  static const auto t = [] {
    auto loaded = quarn::crdt::encoding::load_editing_trace(
        quarn::crdt::encoding::editing_trace_path(QUARN_SOURCE_DIR, "automerge-paper.json.gz"));
    if (!loaded) {
      std::fprintf(stderr, "%s\n", loaded.error().c_str());
      std::abort();
    }
    return std::move(*loaded);
  }();
  return t;
}

// Replays the trace; `per_edit` commits after every patch (the shape of a
// streamed reply), otherwise once at the end.
std::shared_ptr<Document> replay(std::size_t limit = SIZE_MAX, quarn::crdt::PeerId peer = 1, bool per_edit = false) {
  auto doc = Document::create(peer);
  auto text = doc->get_text("text");
  const auto& patches = trace().patches;
  const std::size_t n = std::min(limit, patches.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& p = patches[i];
    if (p.delete_count > 0) (void)text.remove(p.position, p.delete_count);
    if (!p.insert.empty()) (void)text.insert(p.position, p.insert);
    if (per_edit) doc->commit();
  }
  doc->commit();
  return doc;
}

void BM_TraceReplay(benchmark::State& state) {
  (void)trace();
  double held = 0;
  for (auto _ : state) {
    const double before = heap_in_use();
    auto doc = replay();
    held = heap_in_use() - before;
    if (doc->get_text("text").len_utf8() != trace().end_content.size()) state.SkipWithError("wrong end content");
    benchmark::DoNotOptimize(doc);
  }
  state.counters["patches"] = static_cast<double>(trace().patches.size());
  state.counters["heap_MB"] = held / 1e6;
  state.counters["rss_peak_MB"] = rss_peak_mb();
}
BENCHMARK(BM_TraceReplay)->Unit(benchmark::kMillisecond);

void BM_TraceReplayPerEdit(benchmark::State& state) {
  (void)trace();
  double held = 0;
  for (auto _ : state) {
    const double before = heap_in_use();
    auto doc = replay(SIZE_MAX, 1, true);
    held = heap_in_use() - before;
    if (doc->get_text("text").len_utf8() != trace().end_content.size()) state.SkipWithError("wrong end content");
    benchmark::DoNotOptimize(doc);
  }
  state.counters["commits"] = static_cast<double>(trace().patches.size());
  state.counters["heap_MB"] = held / 1e6;
  state.counters["rss_peak_MB"] = rss_peak_mb();
}
BENCHMARK(BM_TraceReplayPerEdit)->Unit(benchmark::kMillisecond);

void BM_SnapshotEncode(benchmark::State& state) {
  auto doc = replay();
  std::size_t size = 0;
  state.SetLabel(kind_label(state));
  for (auto _ : state) {
    auto snap = doc->export_snapshot(kind_of(state));
    size = snap->size();
    benchmark::DoNotOptimize(snap);
  }
  state.counters["bytes"] = static_cast<double>(size);
  state.counters["rss_peak_MB"] = rss_peak_mb();
}
BENCHMARK(BM_SnapshotEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The single-commit trace's snapshot imported into an empty document and
// its text read.
void BM_SnapshotDecode(benchmark::State& state) {
  const Bytes snap = replay()->export_snapshot(kind_of(state)).value();
  state.SetLabel(kind_label(state));
  double held = 0;
  for (auto _ : state) {
    const double before = heap_in_use();
    auto doc = Document::create(2);
    auto st = doc->import(snap);
    if (!st) state.SkipWithError(st.error().message().c_str());
    if (doc->get_text("text").to_string().size() != trace().end_content.size())
      state.SkipWithError("wrong end content");
    held = heap_in_use() - before;
    benchmark::DoNotOptimize(doc);
  }
  state.counters["bytes"] = static_cast<double>(snap.size());
  state.counters["heap_MB"] = held / 1e6;
  state.counters["rss_peak_MB"] = rss_peak_mb();
}
BENCHMARK(BM_SnapshotDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The snapshot of the trace committed once per edit, imported into an empty
// document and its text read.
void BM_SnapshotDecodePerEdit(benchmark::State& state) {
  const Bytes snap = replay(SIZE_MAX, 1, true)->export_snapshot(kind_of(state)).value();
  state.SetLabel(kind_label(state));
  double held = 0;
  for (auto _ : state) {
    const double before = heap_in_use();
    auto doc = Document::create(2);
    auto st = doc->import(snap);
    if (!st) state.SkipWithError(st.error().message().c_str());
    if (doc->get_text("text").to_string().size() != trace().end_content.size())
      state.SkipWithError("wrong end content");
    held = heap_in_use() - before;
    benchmark::DoNotOptimize(doc);
  }
  state.counters["bytes"] = static_cast<double>(snap.size());
  state.counters["heap_MB"] = held / 1e6;
  state.counters["rss_peak_MB"] = rss_peak_mb();
}
BENCHMARK(BM_SnapshotDecodePerEdit)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The per-edit trace's state snapshot loaded, then one edit in the middle
// committed and exported as an update: the first edit builds the id index
// the load left for later, the export reads no history.
void BM_StateSnapshotLoadEditExport(benchmark::State& state) {
  const Bytes snap = replay(SIZE_MAX, 1, true)->export_snapshot().value();
  for (auto _ : state) {
    auto doc = Document::create(2);
    auto st = doc->import(snap);
    if (!st) state.SkipWithError(st.error().message().c_str());
    const VersionVector loaded = doc->version_vector();
    auto text = doc->get_text("text");
    (void)text.insert(text.len() / 2, "x");
    doc->commit();
    auto update = doc->export_updates(loaded);
    if (!update) state.SkipWithError(update.error().message().c_str());
    benchmark::DoNotOptimize(update);
  }
}
BENCHMARK(BM_StateSnapshotLoadEditExport)->Unit(benchmark::kMillisecond);

// A trace from the shared data folder, or nullptr (the benchmark skips).
const quarn::crdt::encoding::EditingTrace* optional_trace(const char* name, benchmark::State& state) {
  static std::map<std::string, std::optional<quarn::crdt::encoding::EditingTrace>> loaded;
  auto [it, fresh] = loaded.try_emplace(name);
  const auto path = quarn::crdt::encoding::editing_trace_path(QUARN_SOURCE_DIR, name);
  if (fresh) {
    if (auto t = quarn::crdt::encoding::load_editing_trace(path)) it->second = std::move(*t);
  }
  if (!it->second) state.SkipWithError((std::string(name) + " not found at " + path).c_str());
  return it->second ? &*it->second : nullptr;
}

// seph-blog1 replayed with one commit per transaction.
void BM_SephBlogPerTransaction(benchmark::State& state) {
  const auto* t = optional_trace("seph-blog1.json.gz", state);
  if (t == nullptr) return;
  for (auto _ : state) {
    auto doc = Document::create(1);
    auto text = doc->get_text("text");
    if (!t->start_content.empty()) (void)text.insert(0, t->start_content);
    std::size_t at = 0;
    for (const std::size_t end : t->txn_ends) {
      for (; at < end; ++at) {
        const auto& p = t->patches[at];
        if (p.delete_count > 0) (void)text.remove(p.position, p.delete_count);
        if (!p.insert.empty()) (void)text.insert(p.position, p.insert);
      }
      doc->commit();
    }
    if (text.to_string() != t->end_content) state.SkipWithError("wrong end content");
    benchmark::DoNotOptimize(doc);
  }
  state.counters["txns"] = static_cast<double>(t->txn_ends.size());
}
BENCHMARK(BM_SephBlogPerTransaction)->Unit(benchmark::kMillisecond);

// 16,000 one-edit update blobs (the first edits of the trace, one commit
// each) imported newest first: every blob but the last waits in the pending
// queue until the oldest arrives.
void BM_UpdatesNewestFirst(benchmark::State& state) {
  constexpr std::size_t kBlobs = 16000;
  std::vector<Bytes> blobs;
  {
    auto doc = Document::create(1);
    auto text = doc->get_text("text");
    const auto& patches = trace().patches;
    for (std::size_t i = 0; i < kBlobs; ++i) {
      const auto& p = patches[i];
      const VersionVector before = doc->version_vector();
      if (p.delete_count > 0) (void)text.remove(p.position, p.delete_count);
      if (!p.insert.empty()) (void)text.insert(p.position, p.insert);
      doc->commit();
      blobs.push_back(doc->export_updates(before).value());
    }
  }
  for (auto _ : state) {
    auto doc = Document::create(2);
    for (auto it = blobs.rbegin(); it != blobs.rend(); ++it) {
      auto st = doc->import(*it);
      if (!st) state.SkipWithError(st.error().message().c_str());
    }
    if (doc->version_vector().get(1) == 0) state.SkipWithError("nothing applied");
    benchmark::DoNotOptimize(doc);
  }
  state.counters["blobs"] = static_cast<double>(kBlobs);
}
BENCHMARK(BM_UpdatesNewestFirst)->Unit(benchmark::kMillisecond);

// Two replicas each make 10,000 random one-character edits, committing each,
// and exchange updates in random batches of 1 to 200 edits until level.
void BM_RandomBatchExchange(benchmark::State& state) {
  for (auto _ : state) {
    std::mt19937_64 rng(42);
    auto a = Document::create(1);
    auto b = Document::create(2);
    std::shared_ptr<Document> docs[2] = {a, b};
    int left[2] = {10000, 10000};
    while (left[0] > 0 || left[1] > 0) {
      for (int side = 0; side < 2; ++side) {
        auto& d = *docs[side];
        auto text = d.get_text("text");
        const int batch = std::min<int>(left[side], static_cast<int>(1 + rng() % 200));
        for (int i = 0; i < batch; ++i) {
          const std::size_t len = text.len();
          if (len > 0 && rng() % 4 == 0) {
            (void)text.remove(rng() % len, 1);
          } else {
            (void)text.insert(len == 0 ? 0 : rng() % (len + 1), "x");
          }
          d.commit();
        }
        left[side] -= batch;
      }
      const VersionVector va = a->version_vector(), vb = b->version_vector();
      (void)b->import(a->export_updates(vb).value());
      (void)a->import(b->export_updates(va).value());
    }
    if (a->get_text("text").to_string() != b->get_text("text").to_string()) state.SkipWithError("diverged");
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_RandomBatchExchange)->Unit(benchmark::kMillisecond);

// Two replicas share the first half of the trace, then each replays the
// second half on its own (as if both users typed the same edits offline);
// the benchmark measures exchanging and importing both sides' updates.
void BM_MergeDiverged(benchmark::State& state) {
  const std::size_t half = trace().patches.size() / 2;
  const std::size_t tail = static_cast<std::size_t>(state.range(0));
  auto base = replay(half, 1);
  const Bytes base_snap = base->export_snapshot().value();
  auto diverge = [&](quarn::crdt::PeerId peer) {
    auto d = Document::create(peer);
    (void)d->import(base_snap);
    auto text = d->get_text("text");
    const auto& patches = trace().patches;
    for (std::size_t i = half; i < std::min(half + tail, patches.size()); ++i) {
      const auto& p = patches[i];
      if (p.delete_count > 0) (void)text.remove(p.position, p.delete_count);
      if (!p.insert.empty()) (void)text.insert(p.position, p.insert);
    }
    d->commit();
    return d;
  };
  auto a = diverge(10);
  auto b = diverge(20);
  const VersionVector base_vv = base->version_vector();
  const Bytes from_a = a->export_updates(base_vv).value();
  const Bytes from_b = b->export_updates(base_vv).value();
  for (auto _ : state) {
    state.PauseTiming();
    auto x = Document::create(30);
    (void)x->import(base_snap);
    (void)x->import(from_a);
    state.ResumeTiming();
    auto st = x->import(from_b);
    if (!st || st->has_pending()) state.SkipWithError("merge failed");
    benchmark::DoNotOptimize(x);
  }
  state.counters["update_bytes"] = static_cast<double>(from_b.size());
  state.counters["rss_peak_MB"] = rss_peak_mb();
}
BENCHMARK(BM_MergeDiverged)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The shape of a long chat: a list of 10,000 small maps, each a message with
// a few fields and a short text, one commit per message.
std::shared_ptr<Document> build_chat(std::size_t entries, std::size_t text_bytes) {
  auto doc = Document::create(1);
  auto messages = doc->get_list("messages");
  const std::string body(text_bytes, 'x');
  for (std::size_t i = 0; i < entries; ++i) {
    auto m = messages.insert_map(i).value();
    (void)m.insert("id", "msg-" + std::to_string(i));
    (void)m.insert("role", i % 2 == 0 ? "user" : "assistant");
    (void)m.insert("createdAt", static_cast<std::int64_t>(1700000000000 + i));
    (void)m.insert_text("text").value().insert(0, body);
    doc->commit();
  }
  return doc;
}

void BM_ChatListBuild(benchmark::State& state) {
  double held = 0;
  for (auto _ : state) {
    const double before = heap_in_use();
    auto doc = build_chat(10000, 40);
    held = heap_in_use() - before;
    benchmark::DoNotOptimize(doc);
  }
  state.counters["heap_MB"] = held / 1e6;
  state.counters["rss_peak_MB"] = rss_peak_mb();
}
BENCHMARK(BM_ChatListBuild)->Unit(benchmark::kMillisecond);

void BM_ChatListSnapshotRoundTrip(benchmark::State& state) {
  auto doc = build_chat(10000, 40);
  std::size_t size = 0;
  for (auto _ : state) {
    auto snap = doc->export_snapshot().value();
    size = snap.size();
    auto copy = Document::create(2);
    auto st = copy->import(snap);
    if (!st) state.SkipWithError(st.error().message().c_str());
    benchmark::DoNotOptimize(copy);
  }
  state.counters["bytes"] = static_cast<double>(size);
  state.counters["rss_peak_MB"] = rss_peak_mb();
}
BENCHMARK(BM_ChatListSnapshotRoundTrip)->Unit(benchmark::kMillisecond);

// The live path of a long chat: one new message is committed, exported as
// an update since the replica's version and imported there.
void BM_ChatIncrementalUpdate(benchmark::State& state) {
  auto doc = build_chat(10000, 40);
  auto replica = Document::create(2);
  (void)replica->import(doc->export_snapshot().value());
  auto messages = doc->get_list("messages");
  std::size_t size = 0;
  int i = 0;
  for (auto _ : state) {
    auto m = messages.insert_map(messages.len()).value();
    (void)m.insert("id", "extra-" + std::to_string(i++));
    (void)m.insert_text("text").value().insert(0, "one more message");
    doc->commit();
    auto update = doc->export_updates(replica->version_vector()).value();
    size = update.size();
    auto st = replica->import(update);
    if (!st || st->has_pending()) state.SkipWithError("update failed");
  }
  state.counters["update_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_ChatIncrementalUpdate)->Unit(benchmark::kMicrosecond);

// A snapshot of about 10 MB (10,000 messages of 1 KB) imported into an empty
// document.
void BM_LargeSnapshotImport(benchmark::State& state) {
  const Bytes snap = build_chat(10000, 1000)->export_snapshot().value();
  double held = 0;
  for (auto _ : state) {
    const double before = heap_in_use();
    auto doc = Document::create(2);
    auto st = doc->import(snap);
    held = heap_in_use() - before;
    if (!st) state.SkipWithError(st.error().message().c_str());
    benchmark::DoNotOptimize(doc);
  }
  state.counters["bytes"] = static_cast<double>(snap.size());
  state.counters["heap_MB"] = held / 1e6;
  state.counters["rss_peak_MB"] = rss_peak_mb();
}
BENCHMARK(BM_LargeSnapshotImport)->Unit(benchmark::kMillisecond);

}  // namespace
