#include "agentproc/registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "agentproc/executable.h"
#include "agentproc/proc_table.h"
#include "agentproc/refresh_lock.h"
#include "base/json/codec.h"
#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "base/utf8.h"

namespace quarn::json {

template <>
struct Codec<agentproc::registry::Engine> : Record<agentproc::registry::Engine> {
  using T = agentproc::registry::Engine;
  static constexpr std::string_view kName = "Engine";
  static constexpr auto kFields = std::tuple{field("pid", &T::pid), field("start", &T::start)};
};

template <>
struct Codec<agentproc::registry::Record> : Record<agentproc::registry::Record> {
  using T = agentproc::registry::Record;
  static constexpr std::string_view kName = "Record";
  static constexpr auto kFields = std::tuple{
      field("pid", &T::pid),
      field("start", &T::start),
      field("exe", &T::exe),
      field("program", &T::program).or_default(),
      field("pgid", &T::pgid),
      field("cwd", &T::cwd).skip_if_none(),
      field("claude_config", &T::claude_config),
  };
};

template <>
struct Codec<agentproc::registry::Ledger> : Record<agentproc::registry::Ledger> {
  using T = agentproc::registry::Ledger;
  static constexpr std::string_view kName = "Ledger";
  static constexpr auto kFields = std::tuple{field("engine", &T::engine), field("agents", &T::agents)};
};

}  // namespace quarn::json

namespace quarn::agentproc::registry {

namespace fs = std::filesystem;

namespace {

const auto& registry_log() {
  static const auto logger = log::logger("quarn::agentproc::registry");
  return logger;
}

struct State {
  std::mutex mu;
  std::vector<fs::path> roots;
  std::vector<Record> agents;
};

State& state() {
  static State s;
  return s;
}

// Equal as bytes or component by component.
bool same_path(const fs::path& a, const fs::path& b) {
  return a == b || path_key(a.string()) == path_key(b.string());
}

void prune(std::vector<Record>& agents) {
  std::erase_if(agents, [](const Record& r) {
    auto start = ProcFs::system().start_time(r.pid);
    return !start || *start != r.start;
  });
}

void persist(State& s) {
  const auto& engine = this_engine();
  if (!engine) return;
  prune(s.agents);
  const Ledger ledger{*engine, s.agents};
  std::vector<fs::path> roots = s.roots;
  std::sort(roots.begin(), roots.end(), [](const fs::path& a, const fs::path& b) {
    return fs::path(path_key(a.string())) < fs::path(path_key(b.string()));
  });
  roots.erase(std::unique(roots.begin(), roots.end(), same_path), roots.end());
  for (const auto& root : roots) {
    const fs::path path = ledger_path(root, *engine);
    if (auto r = write_ledger(path, ledger); !r) {
      registry_log()->warn(log::event("could not record the engine's agents",
                            {{"path", path.string()}, {"error", r.error().message()}}));
    }
  }
}

std::optional<std::string> var_for_child(const rt::Command& cmd, const char* name) {
  for (auto it = cmd.env.rbegin(); it != cmd.env.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  if (std::find(cmd.env_remove.begin(), cmd.env_remove.end(), name) != cmd.env_remove.end()) return std::nullopt;
  if (cmd.env_clear) return std::nullopt;
  return env_var(name);
}

}  // namespace

const std::optional<Engine>& this_engine() {
  static const std::optional<Engine> engine = []() -> std::optional<Engine> {
    const int pid = static_cast<int>(::getpid());
    auto start = ProcFs::system().start_time(pid);
    if (!start) return std::nullopt;
    return Engine{pid, *start};
  }();
  return engine;
}

std::string ledger_file_name(const Engine& engine) {
  return std::to_string(engine.pid) + "-" + std::to_string(engine.start) + ".json";
}

fs::path ledger_path(const fs::path& root, const Engine& engine) {
  return root / "agent-processes" / ledger_file_name(engine);
}

std::expected<std::string, LedgerError> encode_ledger(const Ledger& ledger) {
  for (const auto& r : ledger.agents) {
    const bool valid = base::is_valid_utf8(r.exe) && base::is_valid_utf8(r.claude_config) &&
                       (!r.cwd || base::is_valid_utf8(*r.cwd));
    if (!valid) return std::unexpected(LedgerError{"path is not valid unicode"});
  }
  return json::to_string(ledger);
}

std::expected<Ledger, LedgerError> decode_ledger(std::string_view text) {
  auto ledger = json::from_str<Ledger>(text);
  if (!ledger) return std::unexpected(LedgerError{ledger.error().text()});
  return std::move(*ledger);
}

std::expected<void, LedgerError> write_ledger(const fs::path& path, const Ledger& ledger) {
  std::error_code ec;
  if (ledger.agents.empty()) {
    fs::remove(path, ec);
    if (ec) return std::unexpected(LedgerError{ec.message()});
    return {};
  }
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(LedgerError{ec.message()});
  const fs::path tmp = fs::path(path.string() + ".tmp");
  auto fail = [&](std::string text) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected(LedgerError{std::move(text)});
  };
  auto text = encode_ledger(ledger);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(std::generic_category().message(errno));
  if (!text) {
    ::close(fd);
    return fail(text.error().message());
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      return fail(std::generic_category().message(err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(std::generic_category().message(err));
  }
  ::close(fd);
  return {};
}

std::optional<std::string> executable_of(int pid) { return ProcFs::system().executable(pid); }

std::string child_claude_config(const rt::Command& cmd) {
  return refresh_lock::config_dir(var_for_child(cmd, "CLAUDE_SECURESTORAGE_CONFIG_DIR"),
                                  var_for_child(cmd, "CLAUDE_CONFIG_DIR"));
}

std::expected<rt::Child, rt::ProcessError> spawn(const rt::Handle& handle, const rt::Command& cmd) {
  const std::optional<std::string> cwd = cmd.cwd;
  const std::string program = base::from_utf8_lossy(cmd.program);
  const std::string claude_config = child_claude_config(cmd);
  auto child = rt::Child::spawn(handle, cmd);
  if (!child) return child;
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.roots.empty()) return child;
  const int pid = child->pid();
  auto start = ProcFs::system().start_time(pid);
  auto exe = executable_of(pid);
  if (!start || !exe) {
    registry_log()->warn(log::event("agent started, but the process table can't identify it", {{"pid", pid}}));
    return child;
  }
  const int pgid = ::getpgid(pid);
  std::erase_if(s.agents, [pid](const Record& r) { return r.pid == pid; });
  s.agents.push_back(Record{pid, *start, *exe, program, pgid, cwd, claude_config});
  persist(s);
  return child;
}

void forget(int pid) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  const std::size_t before = s.agents.size();
  std::erase_if(s.agents, [pid](const Record& r) { return r.pid == pid; });
  if (s.agents.size() != before) persist(s);
}

std::vector<Record> agents() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.agents;
}

Attachment attach(const fs::path& root) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.roots.push_back(root);
  if (!s.agents.empty()) persist(s);
  return Attachment(root);
}

Attachment::~Attachment() {
  if (!held_) return;
  auto& s = state();
  std::lock_guard lock(s.mu);
  auto it = std::find_if(s.roots.begin(), s.roots.end(), [&](const fs::path& p) { return same_path(p, root_); });
  if (it != s.roots.end()) s.roots.erase(it);
  prune(s.agents);
  const bool still_attached =
      std::any_of(s.roots.begin(), s.roots.end(), [&](const fs::path& p) { return same_path(p, root_); });
  if (s.agents.empty() && !still_attached && this_engine()) {
    std::error_code ignored;
    fs::remove(ledger_path(root_, *this_engine()), ignored);
  }
}

}  // namespace quarn::agentproc::registry
