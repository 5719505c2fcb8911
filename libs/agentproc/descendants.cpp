#include "agentproc/descendants.h"

#include <dirent.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "agentproc/tree.h"
#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "rt/task.h"

namespace quarn::agentproc {

namespace {

const auto& descendants_log() {
  static const auto logger = log::logger("quarn::agentproc::priority");
  return logger;
}

// The last component when it is an ordinary name.
std::optional<std::string_view> file_name(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const std::size_t slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
  return name;
}

bool matches(const ExpectedChild& e, const std::vector<std::string>& v) {
  const auto program_name = file_name(e.program);
  const std::size_t n = std::min<std::size_t>(3, v.size());
  for (std::size_t i = 0; i < n; ++i) {
    bool program = v[i] == e.program;
    if (!program && program_name) {
      auto name = file_name(v[i]);
      program = name && *name == *program_name;
    }
    if (!program) continue;
    if (v.size() - i - 1 < e.arguments.size()) continue;
    if (std::equal(e.arguments.begin(), e.arguments.end(), v.begin() + static_cast<std::ptrdiff_t>(i) + 1)) return true;
  }
  return false;
}

}  // namespace

void set_background_priority(int pid, bool on, const ProcFs& proc) {
  const std::string tasks = proc.root() + "/" + std::to_string(pid) + "/task";
  std::vector<int> tids;
  if (DIR* dir = ::opendir(tasks.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      int tid = 0;
      const char* end = e->d_name + std::strlen(e->d_name);
      auto [p, ec] = std::from_chars(e->d_name, end, tid);
      if (ec == std::errc() && p == end) tids.push_back(tid);
    }
    ::closedir(dir);
  }
  if (tids.empty()) tids.push_back(pid);
  const sched_param param{0};
  const int policy = on ? SCHED_BATCH : SCHED_OTHER;
  for (int tid : tids) {
    if (::sched_setscheduler(tid, policy, &param) != 0) {
      descendants_log()->debug(log::event("warm start priority not changed",
                             {{"pid", pid}, {"on", on}, {"error", std::generic_category().message(errno)}}));
      return;
    }
  }
}

void restore_priority(const rt::Handle& handle, std::optional<int> pid) {
  if (!pid) return;
  set_background_priority(*pid, false);
  const int root = *pid;
  (void)rt::spawn(handle, [](rt::Handle h, int root) -> boost::asio::awaitable<void> {
    for (const auto& t : co_await collect_tree(h, root)) set_background_priority(t.pid, false);
  }(handle, root));
}

std::vector<std::string> unexpected_descendants(int root, const std::vector<ExpectedChild>& expected,
                                                const ProcFs& proc) {
  const auto table = proc.read();
  if (table.empty()) return {"(the process table can't be read)"};
  const bool leader =
      std::any_of(table.begin(), table.end(), [root](const ProcEntry& e) { return e.pid == root && e.pgid == root; });
  std::vector<int> below;
  if (leader) below = tree_of(root, table);
  std::vector<std::string> lines;
  for (const auto& row : table) {
    if (row.pid <= 1 || row.pid == root) continue;
    const bool direct = row.ppid == root;
    const bool strayed = leader && row.pgid == root && std::find(below.begin(), below.end(), row.pid) == below.end();
    if (!direct && !strayed) continue;
    auto st = proc.stat(row.pid);
    if (st && st->state == 'Z') continue;
    const auto argv = proc.arguments(row.pid).value_or(std::vector<std::string>{});
    const bool known = std::any_of(expected.begin(), expected.end(), [&](const ExpectedChild& e) { return matches(e, argv); });
    if (known) continue;
    std::string name;
    if (auto again = proc.stat(row.pid)) name = again->comm;
    if (name.empty() && !argv.empty()) {
      if (auto fname = file_name(argv.front())) name = *fname;
    }
    if (name.empty()) name = "?";
    lines.push_back(std::to_string(row.pid) + " " + name);
  }
  return lines;
}

}  // namespace quarn::agentproc
