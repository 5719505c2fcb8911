// Benchmarks of the JSON reader on agent-sized lines: one object of 100,000
// distinct keys (about 1.3 MB), read with and without the source map that the
// record codec uses. Target: under 50 ms per line.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json/parse.h"

namespace {

const std::string& wide_object() {
  static const std::string text = [] {
    std::string t = "{";
    for (int k = 0; k < 100000; ++k) {
      if (k > 0) t += ',';
      t += "\"key" + std::to_string(k) + "\":" + std::to_string(k);
    }
    t += '}';
    return t;
  }();
  return text;
}

void BM_JsonParseWideObjectWithSourceMap(benchmark::State& state) {
  const std::string& text = wide_object();
  for (auto _ : state) {
    auto parsed = quarn::json::parse(text);
    if (!parsed) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_JsonParseWideObjectWithSourceMap)->Unit(benchmark::kMillisecond);

void BM_JsonParseWideObject(benchmark::State& state) {
  const std::string& text = wide_object();
  for (auto _ : state) {
    auto parsed = quarn::json::parse_value(text);
    if (!parsed) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParseWideObject)->Unit(benchmark::kMillisecond);

}  // namespace
