// The uploads store's costs: committing a 32 MiB upload from 1 MiB chunks
// (time, and the peak memory the commit adds), and one read window of an
// attachment and of a chat image.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/base64.h"
#include "base/testing/temp_dir.h"
#include "engine/uploads/uploads.h"

namespace {

namespace fs = std::filesystem;
using quarn::engine::uploads::Uploads;

// The process's resident set in KiB: now ("VmRSS") or at its peak ("VmHWM").
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == std::string(field) + ":") {
      in >> value;
      return value;
    }
    in.ignore(1 << 10, '\n');
  }
  return 0;
}

// Starts a new peak: the peak resident set becomes the current one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The largest upload the chunk limit lets through: 33,554,430 bytes, sent as
// 1 MiB texts.
void BM_UploadsCommit32MiB(benchmark::State& state) {
  quarn::testing::TempDir dir;
  const Uploads up = Uploads::from_root_with_fallback(dir.path() / "uploads", std::nullopt);
  std::string block(786'432, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  const std::string text = quarn::base::base64_encode(block);  // 1 MiB of text
  const std::uint64_t total_text = 44'739'240;
  double peak_extra_mib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::uint64_t sent = 0;
    for (std::uint64_t seq = 0; sent < total_text; ++seq) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(text.size(), total_text - sent));
      if (!up.append("bench", std::string_view(text).substr(0, n), seq)) state.SkipWithError("append failed");
      sent += n;
    }
    reset_peak();
    const long before = status_kib("VmRSS");
    state.ResumeTiming();
    auto path = up.commit("bench", "big.bin");
    state.PauseTiming();
    if (!path) state.SkipWithError(path.error().message().c_str());
    peak_extra_mib = std::max(peak_extra_mib, static_cast<double>(status_kib("VmHWM") - before) / 1024.0);
    state.ResumeTiming();
  }
  state.counters["peak_extra_MiB"] = peak_extra_mib;
  state.counters["peak_rss_MiB"] = static_cast<double>(status_kib("VmHWM")) / 1024.0;
}
BENCHMARK(BM_UploadsCommit32MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_UploadsReadWindow(benchmark::State& state) {
  quarn::testing::TempDir dir;
  const Uploads up = Uploads::from_root_with_fallback(dir.path() / "uploads", std::nullopt);
  auto stored = up.commit_fetched("bench", "big.bin", std::string(32u << 20, 'x'));
  if (!stored) {
    state.SkipWithError(stored.error().message().c_str());
    return;
  }
  const std::vector<fs::path> extra{dir.path() / "chat-a", dir.path() / "chat-b"};
  std::uint64_t offset = 0;
  for (auto _ : state) {
    auto window = up.read_chunk(*stored, offset, extra);
    benchmark::DoNotOptimize(window);
    offset = window && !window->done ? window->next_offset : 0;
  }
}
BENCHMARK(BM_UploadsReadWindow)->Unit(benchmark::kMicrosecond);

void BM_UploadsReadChatImageWindow(benchmark::State& state) {
  quarn::testing::TempDir dir;
  const fs::path chat = dir.path() / "chat" / "shots";
  fs::create_directories(chat);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png.resize(8u << 20, 'p');
  std::ofstream(chat / "shot.png", std::ios::binary) << png;
  const std::string path = (chat / "shot.png").string();
  const std::string folder = (dir.path() / "chat").string();
  std::uint64_t offset = 0;
  for (auto _ : state) {
    auto window = quarn::engine::uploads::read_chat_image_chunk(path, offset, folder);
    benchmark::DoNotOptimize(window);
    offset = window && !window->done ? window->next_offset : 0;
  }
}
BENCHMARK(BM_UploadsReadChatImageWindow)->Unit(benchmark::kMicrosecond);

}  // namespace
