// The whole engine on its main road, as a client sees it over the local RPC:
// engine start to IPC listening; QueueMessage to the first transcript frame
// of the mock reply (p50/p99, mock without delay); whole mock turns per
// second with 1 and 20 chats at once; and the resident memory of a
// `mirravel headless` process idle and with 100 open idle chats.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/testing/temp_dir.h"
#include "drive.h"
#include "engine/assembly/engine.h"
#include "rpc/connect.h"
#include "rt/runtime.h"
#include "rt/task.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace quarn;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// One engine in this process on a fresh data directory and a free port.
struct InProcessEngine {
  testing::TempDir dir;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 4, .blocking_threads = 4}};
  rt::JoinHandle<std::expected<void, engine::core::EngineError>> task;
  std::uint16_t port = 0;
  double start_ms = 0;

  InProcessEngine() {
    std::promise<std::uint16_t> listening;
    auto ready = listening.get_future();
    const auto t0 = Clock::now();
    engine::EngineConfig config;
    config.data_dir = dir.path() / "data";
    config.ipc_port = 0;
    config.harness = proto::HarnessId::Kind::Mock;
    task = rt::spawn(runtime.handle(),
                     engine::Engine::run(config, {.listening = [&listening](std::uint16_t p) { listening.set_value(p); }}));
    port = ready.get();
    start_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  ~InProcessEngine() {
    rt::block_on(runtime.handle(), call_stop(dir.path() / "data", port));
    (void)task.wait();
  }
  static boost::asio::awaitable<void> call_stop(fs::path data, std::uint16_t port) {
    auto client = co_await rpc::connect_ipc(data, port);
    if (client) (void)co_await client->call("StopEngine", json::Object());
  }
  fs::path data() const { return dir.path() / "data"; }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void BM_EngineStartToListening(benchmark::State& state) {
  std::vector<double> times;
  for (auto _ : state) {
    InProcessEngine engine;
    times.push_back(engine.start_ms);
    state.SetIterationTime(engine.start_ms / 1000.0);
  }
  state.counters["p50_ms"] = percentile(times, 0.5);
}
BENCHMARK(BM_EngineStartToListening)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// From QueueMessage to the first frame that carries reply text.
boost::asio::awaitable<double> queue_to_first_frame(rpc::RpcClient& client, std::string chat) {
  auto creating = drive::create_chat(client, chat, drive::TurnRequest{}.config);
  if (auto failed = co_await std::move(creating)) co_return -1;
  auto opening = drive::ChatWatch::open(client, chat);
  auto watch = co_await std::move(opening);
  if (!watch) co_return -1;
  drive::Turn turn;
  turn.chat_id = chat;
  const auto t0 = Clock::now();
  auto queueing = drive::queue_message(client, chat, "hello");
  (void)co_await std::move(queueing);
  auto replying = watch->until(turn, [](const drive::Turn& t) { return !t.reply.empty(); }, std::chrono::seconds(30));
  auto failed = co_await std::move(replying);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  auto settling = watch->until(turn, drive::settled, std::chrono::seconds(30));
  (void)co_await std::move(settling);
  co_return failed ? -1 : ms;
}

void BM_QueueToFirstReplyFrame(benchmark::State& state) {
  InProcessEngine engine;
  std::vector<double> times;
  int n = 0;
  auto client = rt::block_on(engine.runtime.handle(), rpc::connect_ipc(engine.data(), engine.port));
  if (!client) {
    state.SkipWithError(client.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    const double ms =
        rt::block_on(engine.runtime.handle(), queue_to_first_frame(*client, "bench-" + std::to_string(n++)));
    if (ms < 0) {
      state.SkipWithError("the turn did not stream");
      return;
    }
    times.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["p50_ms"] = percentile(times, 0.5);
  state.counters["p99_ms"] = percentile(times, 0.99);
}
BENCHMARK(BM_QueueToFirstReplyFrame)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

boost::asio::awaitable<bool> turns_in_chat(fs::path data, std::uint16_t port, std::string chat, int turns) {
  auto client = co_await rpc::connect_ipc(data, port);
  if (!client) co_return false;
  for (int i = 0; i < turns; ++i) {
    drive::TurnRequest request;
    request.prompt = "hello";
    if (i > 0) request.chat_id = chat;
    auto running = drive::run_turn(*client, std::move(request));
    drive::Turn turn = co_await std::move(running);
    if (turn.error) co_return false;
    chat = turn.chat_id;
  }
  co_return true;
}

// Whole mock turns per second with N chats running at once.
void BM_MockTurnsPerSecond(benchmark::State& state) {
  InProcessEngine engine;
  const int chats = static_cast<int>(state.range(0));
  constexpr int kTurnsPerChat = 5;
  for (auto _ : state) {
    std::vector<rt::JoinHandle<bool>> running;
    for (int c = 0; c < chats; ++c) {
      running.push_back(rt::spawn(engine.runtime.handle(), turns_in_chat(engine.data(), engine.port, "", kTurnsPerChat)));
    }
    for (auto& r : running) {
      if (!r.wait().value_or(false)) state.SkipWithError("a turn failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * chats * kTurnsPerChat);
}
BENCHMARK(BM_MockTurnsPerSecond)->Arg(1)->Arg(20)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Resident memory of a real `mirravel headless`.
long rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

boost::asio::awaitable<bool> open_idle_chats(fs::path data, std::uint16_t port, int count,
                                             std::vector<rpc::RpcSubscription>* held) {
  auto client = co_await rpc::connect_ipc(data, port);
  if (!client) co_return false;
  for (int i = 0; i < count; ++i) {
    const std::string chat = "idle-" + std::to_string(i);
    auto creating = drive::create_chat(*client, chat, drive::TurnRequest{}.config);
    if (auto failed = co_await std::move(creating)) co_return false;
    json::Object watch{{"chatId", chat}};
    auto sub = co_await client->subscribe("WatchDocMessages", std::move(watch));
    if (!sub) co_return false;
    held->push_back(std::move(*sub));
  }
  co_return true;
}

void BM_HeadlessResidentMemory(benchmark::State& state) {
  testing::TempDir home;
  const fs::path data = home.path() / "data";
  const std::uint16_t port = 27000 + static_cast<std::uint16_t>(::getpid() % 2000);
  for (auto _ : state) {
    std::vector<std::string> vars{"HOME=" + home.path().string(), "MIRRAVEL_LIGHT_DATA_DIR=" + data.string(),
                                  "MIRRAVEL_LIGHT_IPC_PORT=" + std::to_string(port), "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = QUARN_MIRRAVEL_PATH, command = "headless";
    char* argv[] = {program.data(), command.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);

    rt::Runtime runtime;
    // Connected once it listens (the tokens are written before).
    for (int i = 0; i < 500 && !fs::exists(data / "ipc-token"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    state.counters["rss_idle_MB"] = static_cast<double>(rss_kb(pid)) / 1024.0;
    std::vector<rpc::RpcSubscription> held;
    const bool opened = rt::block_on(runtime.handle(), open_idle_chats(data, port, 100, &held));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    state.counters["rss_100_chats_MB"] = static_cast<double>(rss_kb(pid)) / 1024.0;
    if (!opened) state.SkipWithError("could not open the chats");
    held.clear();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
}
BENCHMARK(BM_HeadlessResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
