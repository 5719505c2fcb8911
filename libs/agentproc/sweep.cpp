#include "agentproc/sweep.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agentproc/executable.h"
#include "agentproc/internal/blocking_child.h"
#include "agentproc/refresh_lock.h"
#include "agentproc/tree.h"
#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "base/utf8.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"

namespace quarn::agentproc::registry {

namespace fs = std::filesystem;

namespace {

const auto& sweep_log() {
  static const auto logger = log::logger("quarn::agentproc::sweep");
  return logger;
}

// The last component of a path when it is an ordinary name.
std::optional<std::string_view> file_name(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const std::size_t slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
  return name;
}

std::optional<std::string> read_whole(const fs::path& path, std::string& error) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) {
    error = ec.message();
    return std::nullopt;
  }
  std::string text(size, '\0');
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    error = std::generic_category().message(errno);
    return std::nullopt;
  }
  const std::size_t n = std::fread(text.data(), 1, size, f);
  std::fclose(f);
  text.resize(n);
  return text;
}

// Whether a ledger file name ("<pid>-<start>.json" or ".json.tmp") names a running engine.
bool names_live_engine(std::string_view name, const ProcFs& proc) {
  const std::size_t dot = name.find('.');
  const std::string_view stem = name.substr(0, dot);
  const std::size_t dash = stem.find('-');
  if (dash == std::string_view::npos) return false;
  int pid = 0;
  std::uint64_t start = 0;
  auto a = std::from_chars(stem.data(), stem.data() + dash, pid);
  auto b = std::from_chars(stem.data() + dash + 1, stem.data() + stem.size(), start);
  if (a.ec != std::errc() || a.ptr != stem.data() + dash || b.ec != std::errc() || b.ptr != stem.data() + stem.size()) {
    return false;
  }
  auto now = proc.start_time(pid);
  return now && *now == start;
}

}  // namespace

std::string_view verdict_name(Verdict v) {
  switch (v) {
    case Verdict::Orphan: return "orphan";
    case Verdict::Gone: return "gone";
    case Verdict::PidReused: return "pid_reused";
    case Verdict::Unrecognised: return "unrecognised";
    case Verdict::Owned: return "owned";
    case Verdict::RefreshPending: return "refresh_pending";
  }
  return "?";
}

std::optional<Observation> observe(int pid, const ProcFs& proc) {
  auto st = proc.stat(pid);
  if (!st) return std::nullopt;
  Observation o;
  o.start = st->start;
  if (auto again = proc.stat(pid); again && again->state == 'Z') return std::nullopt;
  o.exe = proc.executable(pid);
  o.arguments = proc.arguments(pid).value_or(std::vector<std::string>{});
  if (auto third = proc.stat(pid)) o.ppid = third->ppid;
  return o;
}

Verdict judge(const Record& record, const std::optional<Observation>& observation, int engine_pid, bool engine_alive,
              bool refresh_in_flight) {
  if (!observation) return Verdict::Gone;
  if (observation->start != record.start) return Verdict::PidReused;
  bool recognised = observation->exe && (*observation->exe == record.exe ||
                                         path_key(*observation->exe) == path_key(record.exe));
  if (!recognised) {
    if (record.program.empty() || observation->arguments.empty()) return Verdict::Unrecognised;
    const bool bare = record.program.find('/') == std::string::npos;
    const std::size_t n = std::min<std::size_t>(3, observation->arguments.size());
    for (std::size_t i = 0; i < n && !recognised; ++i) {
      const std::string& arg = observation->arguments[i];
      if (arg == record.program) recognised = true;
      else if (bare) {
        auto name = file_name(arg);
        recognised = name && *name == record.program;
      }
    }
    if (!recognised) return Verdict::Unrecognised;
  }
  if (engine_alive) return Verdict::Owned;
  if (!observation->ppid) return Verdict::Owned;
  if (*observation->ppid == engine_pid && engine_pid != 1) return Verdict::Owned;
  return refresh_in_flight ? Verdict::RefreshPending : Verdict::Orphan;
}

boost::asio::awaitable<Verdict> end(Record record, std::uint64_t engine_start, int engine_pid,
                                    SweepSettings settings) {
  const ProcFs& proc = settings.proc ? *settings.proc : ProcFs::system();
  auto& clock = rt::current_clock();
  const auto limit = clock.now() + settings.limit;
  auto handle = rt::Handle::current();
  for (;;) {
    const bool refreshing = refresh_lock::refresh_in_flight(record.claude_config);
    const auto engine_now = proc.start_time(engine_pid);
    const bool engine_alive = engine_now && *engine_now == engine_start;
    const Verdict verdict = judge(record, observe(record.pid, proc), engine_pid, engine_alive, refreshing);
    if (verdict == Verdict::Orphan) {
      std::vector<Tracked> list{Tracked{record.pid, record.start}};
      auto tree = co_await collect_tree(handle, record.pid, &proc);
      list.insert(list.end(), tree.begin(), tree.end());
      if (refresh_lock::refresh_in_flight(record.claude_config)) continue;
      co_await kill_descendants(settings.grace, std::move(list));
      co_return Verdict::Orphan;
    }
    if (verdict != Verdict::RefreshPending) co_return verdict;
    const auto now = clock.now();
    if (now >= limit) co_return Verdict::RefreshPending;
    co_await refresh_lock::settle(record.claude_config,
                                  std::chrono::duration_cast<std::chrono::milliseconds>(limit - now),
                                  settings.refresh_poll);
  }
}

boost::asio::awaitable<std::vector<std::pair<int, Verdict>>> sweep(fs::path root, SweepSettings settings) {
  std::vector<std::pair<int, Verdict>> outcome;
  const ProcFs& proc = settings.proc ? *settings.proc : ProcFs::system();
  const fs::path folder = root / "agent-processes";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) co_return outcome;
  std::optional<std::string> own;
  if (const auto& engine = this_engine()) own = ledger_file_name(*engine);
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  for (const auto& path : entries) {
    const std::string name = base::from_utf8_lossy(path.filename().string());
    if (own && name.starts_with(*own)) continue;
    if (name.ends_with(".json.tmp")) {
      // A live engine may be in the middle of a write: only a dead engine's leftovers go.
      if (!names_live_engine(name, proc)) fs::remove(path, ec);
      continue;
    }
    if (!name.ends_with(".json")) continue;
    std::string error;
    auto text = read_whole(path, error);
    std::optional<Ledger> ledger;
    if (text) {
      auto parsed = decode_ledger(*text);
      if (parsed) ledger = std::move(*parsed);
      else error = parsed.error().message();
    }
    if (!ledger) {
      if (names_live_engine(name, proc)) continue;  // its engine runs and will rewrite it
      sweep_log()->warn(log::event("unreadable agent ledger; removed", {{"path", path.string()}, {"error", error}}));
      fs::remove(path, ec);
      continue;
    }
    const auto engine_now = proc.start_time(ledger->engine.pid);
    if (engine_now && *engine_now == ledger->engine.start) continue;
    std::vector<Verdict> verdicts(ledger->agents.size(), Verdict::Gone);
    {
      std::vector<rt::JoinHandle<Verdict>> tasks;
      for (const auto& r : ledger->agents) {
        tasks.push_back(rt::spawn(end(r, ledger->engine.start, ledger->engine.pid, settings)));
      }
      for (std::size_t i = 0; i < tasks.size(); ++i) {
        auto r = co_await tasks[i].join();
        // A judgement that didn't finish keeps its record for a later sweep.
        verdicts[i] = r ? *r : Verdict::RefreshPending;
      }
    }
    Ledger rest{ledger->engine, {}};
    for (std::size_t i = 0; i < ledger->agents.size(); ++i) {
      const Record& r = ledger->agents[i];
      if (verdicts[i] == Verdict::Orphan) {
        if (r.cwd) {
          sweep_log()->info(log::event("ended an agent its engine left running",
                                {{"pid", r.pid}, {"exe", r.exe}, {"cwd", *r.cwd}, {"engine", ledger->engine.pid}}));
        } else {
          sweep_log()->info(log::event("ended an agent its engine left running",
                                {{"pid", r.pid}, {"exe", r.exe}, {"engine", ledger->engine.pid}}));
        }
      }
      if (verdicts[i] == Verdict::RefreshPending) rest.agents.push_back(r);
      outcome.emplace_back(r.pid, verdicts[i]);
    }
    if (auto w = write_ledger(path, rest); !w) {
      sweep_log()->warn(log::event("could not update a swept agent ledger", {{"path", path.string()}, {"error", w.error().message()}}));
    }
  }
  co_return outcome;
}

void sweep_in_background(const fs::path& root) {
  try {
    std::thread([root] {
      internal::name_thread("mirravel-light-agent-sweep");
      try {
        rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
        (void)rt::block_on(runtime.handle(), sweep(root));
      } catch (const std::exception& e) {
        sweep_log()->warn(log::event("no runtime to sweep leftover agents", {{"error", e.what()}}));
      }
    }).detach();
  } catch (const std::system_error& e) {
    sweep_log()->warn(log::event("could not start the leftover-agent sweep", {{"error", e.what()}}));
  }
}

}  // namespace quarn::agentproc::registry
