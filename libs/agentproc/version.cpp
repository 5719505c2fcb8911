#include "agentproc/version.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>

#include "agentproc/internal/blocking_child.h"
#include "base/text.h"
#include "base/utf8.h"

namespace quarn::agentproc {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

std::optional<base::Version> parse_version(std::string_view output) {
  const std::string text = base::from_utf8_lossy(output);
  for (std::string_view token : base::split_white_space(text)) {
    auto strip = [](char c) { return c == '(' || c == ')' || c == ','; };
    while (!token.empty() && strip(token.front())) token.remove_prefix(1);
    while (!token.empty() && strip(token.back())) token.remove_suffix(1);
    while (!token.empty() && token.front() == 'v') token.remove_prefix(1);
    if (auto v = base::Version::parse(token)) return *v;
  }
  return std::nullopt;
}

ProbeOutcome probe_version(const std::string& path, const VersionProbeSettings& settings) {
  using internal::OutputPipe;
  using Kind = ProbeOutcome::Kind;
  auto child = internal::spawn_blocking({.program = path,
                                         .args = {"--version"},
                                         .env_set = {},
                                         .pipe_stdout = true,
                                         .pipe_stderr = true,
                                         .detach = internal::BlockingSpawn::Detach::new_group});
  if (!child) return {Kind::not_run, std::nullopt};
  const int pid = child->pid;
  // Both streams are read here, on the probing thread, so nothing is left
  // behind when a process outside the group keeps a pipe open.
  OutputPipe out(std::move(child->out));
  OutputPipe err(std::move(child->err));
  const auto start = steady_clock::now();
  auto over_budget = [&] { return steady_clock::now() - start >= settings.budget; };

  int status = 0;
  for (;;) {
    const internal::WaitResult w = internal::try_wait(pid, &status);
    if (w == internal::WaitResult::exited) break;
    if (w == internal::WaitResult::failed || over_budget()) {
      ::kill(pid, SIGKILL);
      internal::reap(pid);
      ::kill(-pid, SIGKILL);
      return {Kind::not_run, std::nullopt};
    }
    internal::pump({&out, &err}, settings.exit_poll);
  }
  // Whatever the program left running in its group goes with it.
  ::kill(-pid, SIGKILL);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {Kind::ran_without_version, std::nullopt};

  while (out.open() || err.open()) {
    if (over_budget()) return {Kind::not_run, std::nullopt};
    internal::pump({&out, &err}, std::chrono::milliseconds(5));
  }
  std::string text = out.data();
  text += ' ';
  text += err.data();
  text += ' ';
  if (auto v = parse_version(text)) return {Kind::found, std::move(v)};
  return {Kind::ran_without_version, std::nullopt};
}

VersionCache::VersionCache(VersionProbeSettings settings, Now now)
    : settings_(settings), now_(now ? std::move(now) : Now([] { return steady_clock::now(); })) {}

bool VersionCache::counts(const Entry& e) const { return !e.retry_after || *e.retry_after > now_(); }

std::uint64_t VersionCache::generation_of(const std::set<std::string>& names) const {
  std::uint64_t sum = 0;
  for (const auto& n : names) {
    auto it = generations_.find(n);
    if (it != generations_.end()) sum += it->second;
  }
  return sum;
}

std::optional<base::Version> VersionCache::version(std::string_view path_text) {
  const std::string path(path_text);
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  struct stat st{};
  if (::stat(canonical.c_str(), &st) != 0) return std::nullopt;
  Key key{canonical.string(), static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          static_cast<std::uint64_t>(st.st_size)};
  const std::string name = base::from_utf8_lossy(fs::path(path).stem().string());

  std::shared_ptr<std::mutex> probe_lock;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end() && counts(it->second)) {
      it->second.names.insert(name);
      return it->second.version;
    }
    auto& slot = probes_[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    probe_lock = slot;
  }
  std::unique_lock probing(*probe_lock);
  std::set<std::string> names{name};
  std::uint64_t before = 0;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      if (counts(it->second)) {
        it->second.names.insert(name);
        return it->second.version;
      }
      names.insert(it->second.names.begin(), it->second.names.end());
    }
    before = generation_of(names);
  }

  ProbeOutcome outcome = probe_version(path, settings_);

  std::lock_guard lock(mu_);
  auto release_probe = [&] {
    auto p = probes_.find(key);
    if (p != probes_.end() && p->second == probe_lock) probes_.erase(p);
  };
  if (generation_of(names) != before) {
    release_probe();
    return outcome.version;
  }
  Entry entry;
  entry.version = outcome.version;
  const auto now = now_();
  if (outcome.kind == ProbeOutcome::Kind::not_run) entry.retry_after = now + settings_.not_run_retry;
  if (outcome.kind == ProbeOutcome::Kind::ran_without_version) entry.retry_after = now + settings_.no_version_retry;
  entry.names = std::move(names);
  if (auto it = entries_.find(key); it != entries_.end()) {
    entry.names.insert(it->second.names.begin(), it->second.names.end());
  }
  std::erase_if(entries_, [&](const auto& kv) { return kv.first.canonical == key.canonical; });
  entries_.emplace(key, std::move(entry));
  release_probe();
  return outcome.version;
}

void VersionCache::invalidate(const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  for (const auto& n : names) ++generations_[n];
  std::erase_if(entries_, [&](const auto& kv) {
    for (const auto& n : names) {
      if (kv.second.names.contains(n)) return true;
    }
    return false;
  });
}

namespace {

std::mutex g_cache_mu;
std::atomic<VersionCache*> g_cache{nullptr};

}  // namespace

std::optional<base::Version> binary_version(std::string_view path) {
  VersionCache* cache = g_cache.load(std::memory_order_acquire);
  if (!cache) {
    std::lock_guard lock(g_cache_mu);
    cache = g_cache.load(std::memory_order_acquire);
    if (!cache) {
      cache = new VersionCache();  // lives as long as the process
      g_cache.store(cache, std::memory_order_release);
    }
  }
  return cache->version(path);
}

void invalidate_versions(const std::vector<std::string>& names) {
  if (VersionCache* cache = g_cache.load(std::memory_order_acquire)) cache->invalidate(names);
}

std::string binary_hint(std::string_view path) {
  auto v = binary_version(path);
  std::string out(path);
  out += " (version ";
  out += v ? v->to_string() : "unknown";
  out += ")";
  return out;
}

}  // namespace quarn::agentproc
