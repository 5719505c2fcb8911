// The scripted fake `codex` as tests use it: a copy in a folder of its own,
// named by CODEX_EXECUTABLE, with its script and record beside it.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/testing/temp_dir.h"
#include "harness/harness.h"
#include "proto/agent.h"

#ifndef QUARN_FAKE_CODEX
#error "the fake codex's path comes from tests/fakes"
#endif

namespace quarn::codex {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Waits (at most 10 s) until `read()` holds `needle` `n` times; the count seen.
template <typename Read>
std::size_t wait_count(Read read, std::string_view needle, std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t seen = count_of(read(), needle);
  while (seen < n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    seen = count_of(read(), needle);
  }
  return seen;
}

// A copy of the fake in a folder of its own, named by CODEX_EXECUTABLE.
class FakeCodex {
 public:
  explicit FakeCodex(std::string version, std::string script = "") {
    fs::copy_file(QUARN_FAKE_CODEX, dir_.path() / "codex");
    write("version", std::move(version));
    write("script", std::move(script));
    ::setenv("CODEX_EXECUTABLE", exe().c_str(), 1);
  }
  ~FakeCodex() { ::unsetenv("CODEX_EXECUTABLE"); }
  std::string exe() const { return (dir_.path() / "codex").string(); }
  std::string record() const { return slurp(dir_.path() / "record"); }
  std::size_t starts() const { return count_of(slurp(dir_.path() / "starts"), "start"); }
  std::string work() const { return dir_.path().string(); }
  // The pid of each app-server start, in order.
  std::vector<int> pids() const {
    std::vector<int> out;
    std::istringstream in(slurp(dir_.path() / "starts"));
    std::string word;
    int pid = 0;
    while (in >> word >> pid) out.push_back(pid);
    return out;
  }
  // Whether the newest app server still runs (an exited one that is not yet
  // reaped counts as ended).
  bool newest_running() const {
    const auto all = pids();
    if (all.empty()) return false;
    const std::string stat = slurp("/proc/" + std::to_string(all.back()) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }
  std::string signals() const { return slurp(dir_.path() / "signals"); }
  fs::path dir() const { return dir_.path(); }

 private:
  void write(const std::string& name, std::string text) { std::ofstream(dir_.path() / name) << text; }
  testing::TempDir dir_;
};

// Opens thread "th1" and completes every turn ("u1") at once.
inline const std::string kTurnCompletes = R"(reply thread/start {"thread":{"id":"th1"}}
reply thread/resume {"thread":{"id":"th1"}}
reply turn/start {"turn":{"id":"u1"}}
after turn/start {"method":"turn/completed","params":{"threadId":"th1","turn":{"id":"u1","status":"completed"}}}
reply thread/compact/start {"turn":{"id":"u1"}}
after thread/compact/start {"method":"turn/completed","params":{"threadId":"th1","turn":{"id":"u1","status":"completed"}}}
)";

inline proto::RunRequest request_in(std::string cwd, std::string prompt = "hi") {
  proto::RunRequest r;
  r.prompt = std::move(prompt);
  r.cwd = std::move(cwd);
  r.access = proto::AccessMode::kSupervised;
  return r;
}

// All events of a run until its stream ends.
inline boost::asio::awaitable<std::vector<harness::EventItem>> drain(harness::EventStream stream) {
  std::vector<harness::EventItem> out;
  for (;;) {
    auto item = co_await stream.recv();
    if (!item) break;
    out.push_back(std::move(*item));
  }
  co_return out;
}

}  // namespace quarn::codex
