// Local RPC over loopback: a trivial method through the WebSocket endpoint.
//
// Reports calls per second and the p50/p99 latency of one call, for one
// connection issuing calls back to back and for 32 connections at once.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "rpc/connect.h"
#include "rpc/ws.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace {

using namespace quarn;
using Clock = std::chrono::steady_clock;

class Ping final : public rpc::RpcService {
 public:
  boost::asio::awaitable<rpc::HandleResult> handle(std::string, json::Value params) override {
    co_return rpc::RpcReply::value(std::move(params));
  }
};

// One engine endpoint on a loopback port, shared by the benchmarks.
struct Endpoint {
  // QUARN_BENCH_WORKERS sets the runtime's threads (4 by default).
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = workers(), .blocking_threads = 1}};
  std::uint16_t port = 0;
  rt::JoinHandle<void> server;
  const std::string token = std::string(64, 'a');

  Endpoint() {
    auto listener = rpc::Listener::bind(runtime.handle(), 0);
    port = listener->port();
    server = rt::spawn(runtime.handle(), rpc::serve_ws_listener_scoped(std::move(*listener),
                                                                       rpc::IpcTokens{token, std::string(64, 'b')},
                                                                       std::make_shared<Ping>()));
  }
  ~Endpoint() { server.abort(); }

  static std::size_t workers() {
    const char* v = std::getenv("QUARN_BENCH_WORKERS");
    return v ? static_cast<std::size_t>(std::atoi(v)) : 4;
  }

  static Endpoint& get() {
    static Endpoint e;
    return e;
  }
};

// Calls back to back on one client; the latency of each call.
boost::asio::awaitable<std::vector<double>> run_calls(std::shared_ptr<rpc::RpcClient> client, int n) {
  std::vector<double> lat;
  lat.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    auto r = co_await client->call("Ping", json::Value(i));
    if (!r) throw std::runtime_error(r.error().message());
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  co_return lat;
}

boost::asio::awaitable<std::shared_ptr<rpc::RpcClient>> connect(std::uint16_t port, std::string token) {
  auto c = co_await rpc::dial("ws://127.0.0.1:" + std::to_string(port), token);
  if (!c) throw std::runtime_error(c.error().error.message());
  co_return std::make_shared<rpc::RpcClient>(std::move(*c));
}

void report(benchmark::State& state, std::vector<double>& lat, double seconds) {
  std::sort(lat.begin(), lat.end());
  state.counters["calls_per_s"] = static_cast<double>(lat.size()) / seconds;
  state.counters["p50_us"] = lat[lat.size() / 2];
  state.counters["p99_us"] = lat[lat.size() * 99 / 100];
}

void BM_RpcCallOneConnection(benchmark::State& state) {
  auto& ep = Endpoint::get();
  auto h = ep.runtime.handle();
  auto client = rt::block_on(h, connect(ep.port, ep.token));
  (void)rt::block_on(h, run_calls(client, 2000));  // warm up
  std::vector<double> all;
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto lat = rt::block_on(h, run_calls(client, 10000));
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    all.insert(all.end(), lat.begin(), lat.end());
  }
  report(state, all, seconds);
}
BENCHMARK(BM_RpcCallOneConnection)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_RpcCall32Connections(benchmark::State& state) {
  auto& ep = Endpoint::get();
  auto h = ep.runtime.handle();
  std::vector<std::shared_ptr<rpc::RpcClient>> clients;
  for (int i = 0; i < 32; ++i) clients.push_back(rt::block_on(h, connect(ep.port, ep.token)));
  std::vector<double> all;
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::vector<rt::JoinHandle<std::vector<double>>> tasks;
    for (auto& c : clients) tasks.push_back(rt::spawn(h, run_calls(c, 2000)));
    for (auto& t : tasks) {
      auto lat = t.wait();
      all.insert(all.end(), lat->begin(), lat->end());
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  report(state, all, seconds);
}
BENCHMARK(BM_RpcCall32Connections)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
