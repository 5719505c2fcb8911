#include "agentproc/tree.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "agentproc/internal/blocking_child.h"
#include "agentproc/registry.h"
#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "base/utf8.h"
#include "rt/task.h"
#include "rt/time.h"

namespace quarn::agentproc {

namespace {

struct Target {
  int target;  // negative: a whole group
  std::optional<std::uint64_t> start;
};

bool target_live(const Target& t) {
  if (t.target >= 0 && t.start) {
    auto now = ProcFs::system().start_time(t.target);
    return now && *now == *t.start;
  }
  return ::kill(t.target, 0) == 0;
}

}  // namespace

std::vector<int> tree_of(int root, const std::vector<ProcEntry>& table) {
  std::vector<int> result;
  std::vector<int> stack{root};
  while (!stack.empty()) {
    const int p = stack.back();
    stack.pop_back();
    for (const auto& e : table) {
      if (e.ppid == p && e.pid > 1 && std::find(result.begin(), result.end(), e.pid) == result.end()) {
        result.push_back(e.pid);
        stack.push_back(e.pid);
      }
    }
  }
  return result;
}

std::vector<ProcEntry> ps_table(const ProcFs& proc) {
  auto child = internal::spawn_blocking({.program = "ps",
                                         .args = {"-A", "-o", "pid=,ppid=,pgid="},
                                         .env_set = {},
                                         .pipe_stdout = true,
                                         .pipe_stderr = false,
                                         .detach = internal::BlockingSpawn::Detach::none});
  if (!child) {
    static const auto lg = log::logger("quarn::agentproc::tree");
    lg->warn("no process table (/proc or ps): agent descendants cannot be traced");
    return {};
  }
  internal::OutputPipe out(std::move(child->out));
  while (out.open()) internal::pump({&out}, std::chrono::milliseconds(50));
  internal::reap(child->pid);
  std::vector<ProcEntry> rows;
  const std::string text = base::from_utf8_lossy(out.data());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto row = parse_ps_row(line, proc)) rows.push_back(*row);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return rows;
}

std::vector<Tracked> collect_tree_now(int root, const ProcFs& proc) {
  std::vector<ProcEntry> table = proc.read();
  if (table.empty()) table = ps_table(proc);
  std::vector<Tracked> out;
  for (int pid : tree_of(root, table)) {
    auto it = std::find_if(table.begin(), table.end(), [pid](const ProcEntry& e) { return e.pid == pid; });
    out.push_back(Tracked{pid, it != table.end() ? it->start : std::nullopt});
  }
  return out;
}

boost::asio::awaitable<std::vector<Tracked>> collect_tree(rt::Handle handle, int root, const ProcFs* proc) {
  const ProcFs* source = proc ? proc : &ProcFs::system();
  try {
    co_return co_await rt::spawn_blocking(handle, [root, source] { return collect_tree_now(root, *source); });
  } catch (const boost::system::system_error&) {
    throw;
  } catch (...) {
    co_return std::vector<Tracked>{};
  }
}

void merge_tracked(std::vector<Tracked>& list, const std::vector<Tracked>& more) {
  for (const auto& t : more) {
    if (std::find(list.begin(), list.end(), t) == list.end()) list.push_back(t);
  }
}

bool is_live(const Tracked& t, const ProcFs& proc) {
  if (t.start) {
    auto now = proc.start_time(t.pid);
    return now && *now == *t.start;
  }
  return ::kill(t.pid, 0) == 0;
}

boost::asio::awaitable<void> kill_descendants(std::chrono::milliseconds grace, std::vector<Tracked> list,
                                              std::chrono::milliseconds poll) {
  std::vector<Target> targets;
  for (const auto& t : list) {
    if (!is_live(t)) continue;
    const bool leader = ::getpgid(t.pid) == t.pid;
    targets.push_back(Target{leader ? -t.pid : t.pid, t.start});
  }
  if (targets.empty()) co_return;
  for (const auto& t : targets) {
    if (target_live(t)) ::kill(t.target, SIGTERM);
  }
  auto& clock = rt::current_clock();
  const auto deadline = clock.now() + grace;
  for (;;) {
    const bool any = std::any_of(targets.begin(), targets.end(), target_live);
    if (!any || clock.now() >= deadline) break;
    co_await rt::sleep_for(poll);
  }
  for (const auto& t : targets) {
    if (target_live(t)) ::kill(t.target, SIGKILL);
  }
}

boost::asio::awaitable<void> terminate_child(std::chrono::milliseconds grace, rt::Child& child) {
  if (child.exit_status()) co_return;
  const int pid = child.pid();
  const int target = ::getpgid(pid) == pid ? -pid : pid;
  if (child.try_wait()) {
    if (target < 0) ::kill(target, SIGKILL);
    registry::forget(pid);
    co_return;
  }
  ::kill(target, SIGTERM);
  child.take_stdin();  // closing it first lets a reader of its input see the end
  auto exited = co_await rt::timeout(grace, child.wait_exit());
  if (exited) {
    if (target < 0) ::kill(target, SIGKILL);
    registry::forget(pid);
    co_return;
  }
  ::kill(target, SIGKILL);
  if (!child.exit_status()) ::kill(pid, SIGKILL);
  co_await child.wait_exit();
  registry::forget(pid);
}

boost::asio::awaitable<void> stop_agent(rt::Handle handle, std::vector<Tracked> known, std::chrono::milliseconds grace,
                                        rt::Child& child) {
  if (!child.exit_status()) merge_tracked(known, co_await collect_tree(handle, child.pid()));
  co_await terminate_child(grace, child);
  co_await kill_descendants(grace, std::move(known));
}

}  // namespace quarn::agentproc
