// The run journal's costs: a buffered text delta, a turn's end (written at
// once), and a page of tool output near the end of a 200 MiB journal.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "engine/sessions/run_journal.h"
#include "engine/sessions/tool_output.h"

namespace {

namespace fs = std::filesystem;
using quarn::engine::sessions::RunJournal;
using quarn::proto::AgentEvent;

struct BenchDir {
  BenchDir() {
    std::string tmpl = (fs::temp_directory_path() / "quarn-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

void BM_JournalAppendTextDelta(benchmark::State& state) {
  BenchDir dir;
  auto journal = *RunJournal::open(dir.path);
  const AgentEvent event{AgentEvent::TextDelta{"Here is the next part of the answer, "}};
  for (auto _ : state) benchmark::DoNotOptimize(journal->append("chat-1", event));
}
BENCHMARK(BM_JournalAppendTextDelta);

void BM_JournalAppendDone(benchmark::State& state) {
  BenchDir dir;
  auto journal = *RunJournal::open(dir.path);
  const AgentEvent event{AgentEvent::Done{}};
  for (auto _ : state) benchmark::DoNotOptimize(journal->append("chat-1", event));
}
BENCHMARK(BM_JournalAppendDone);

// A 200 MiB journal whose newest MiB holds a command's call and its
// 200,000-byte result; made once for the benchmarks that read it.
const fs::path& big_journal_dir() {
  static BenchDir dir;
  static const bool made = [] {
    std::FILE* f = std::fopen((dir.path / "chat-1.jsonl").c_str(), "wb");
    const std::string filler(1000, 'x');
    std::uint64_t seq = 1, written = 0;
    const std::uint64_t total = 200ull << 20;
    bool placed = false;
    std::string line;
    while (written < total) {
      line.clear();
      if (!placed && written >= total - (512u << 10)) {
        line = R"({"seq":)" + std::to_string(seq++) +
               R"(,"event":{"type":"toolCall","id":"call-42","call":{"kind":"exec","command":"make test"}}})" "\n";
        line += R"({"seq":)" + std::to_string(seq++) +
                R"(,"event":{"type":"toolResult","id":"call-42","isError":false,"output":")" +
                std::string(200000, 'o') + R"(","exitCode":0}})" "\n";
        placed = true;
      } else {
        line = R"({"seq":)" + std::to_string(seq++) + R"(,"event":{"type":"textDelta","text":")" + filler + "\"}}\n";
      }
      std::fwrite(line.data(), 1, line.size(), f);
      written += line.size();
    }
    std::fclose(f);
    return true;
  }();
  (void)made;
  return dir.path;
}

// The journal's part: finding the call and its result from the end.
void BM_ToolExchangeIn200MiB(benchmark::State& state) {
  auto journal = *RunJournal::open(big_journal_dir());
  for (auto _ : state) {
    auto exchange = journal->tool_exchange("chat-1", "call-42");
    if (!exchange || !*exchange) state.SkipWithError("no exchange");
    benchmark::DoNotOptimize(exchange);
  }
}
BENCHMARK(BM_ToolExchangeIn200MiB)->Unit(benchmark::kMillisecond);

// A whole page read: the exchange, the redaction of the output, the page.
void BM_ToolOutputPageIn200MiB(benchmark::State& state) {
  auto journal = *RunJournal::open(big_journal_dir());
  for (auto _ : state) {
    auto page = quarn::engine::sessions::tool_output::read(*journal, "chat-1", "call-42", 49152);
    if (!page) state.SkipWithError("no page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ToolOutputPageIn200MiB)->Unit(benchmark::kMillisecond);

}  // namespace
