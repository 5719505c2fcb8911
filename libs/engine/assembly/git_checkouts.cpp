#include "engine/assembly/git_checkouts.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "base/crypto.h"
#include "base/text.h"
#include "base/utf8.h"
#include "rt/process.h"

extern char** environ;

namespace quarn::engine::assembly {

namespace fs = std::filesystem;
using core::EngineError;

namespace {

// A pipe whose ends close with it.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fds, O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return fds[0] >= 0; }
  void close_read() {
    if (fds[0] >= 0) ::close(std::exchange(fds[0], -1));
  }
  void close_write() {
    if (fds[1] >= 0) ::close(std::exchange(fds[1], -1));
  }
};

std::string quoted_args(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + args[i] + "\"";
  }
  return out + "]";
}

std::string folder_text(const std::optional<std::string>& dir) {
  return dir ? "Some(\"" + *dir + "\")" : std::string("None");
}

std::string start_failure(const std::optional<std::string>& dir, const std::vector<std::string>& args, int err) {
  return "git " + quoted_args(args) + " in " + folder_text(dir) + " failed to start: " +
         std::error_code(err, std::generic_category()).message() + " (os error " + std::to_string(err) + ")";
}

// Reads both pipes to their ends.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buf[8192];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

// The pieces of a text between line feeds.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = text.find('\n');
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

std::string trimmed_text(std::string_view bytes) { return std::string(base::trim(base::from_utf8_lossy(bytes))); }

// The canonical form of a path, or the path as given.
std::string canonical_or_same(const std::string& path) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical.string();
}

// Whether the folder or one above it holds a ".git" entry.
bool inside_repository(const std::string& dir) {
  std::error_code ec;
  fs::path at = fs::absolute(dir, ec);
  if (ec) return false;
  for (;;) {
    if (fs::exists(at / ".git", ec)) return true;
    if (!at.has_parent_path() || at.parent_path() == at) return false;
    at = at.parent_path();
  }
}

template <class T>
std::expected<std::optional<T>, std::string> none_outside_repository(const std::string& dir, std::string failure) {
  if (!inside_repository(dir)) return std::optional<T>();
  return std::unexpected(std::move(failure));
}

constexpr std::string_view kAdjectives[16] = {"swift", "calm",   "bright", "bold",  "keen",   "brave",
                                              "clever", "lucky", "quiet",  "warm",  "cool",   "sharp",
                                              "gentle", "vivid", "amber",  "cobalt"};
constexpr std::string_view kNouns[16] = {"otter", "harbor", "falcon", "cedar", "meadow", "heron", "delta", "ember",
                                         "lynx",  "maple",  "onyx",   "quartz", "raven", "summit", "willow", "aspen"};

// Every branch name of the repository, local and remote.
std::expected<std::unordered_set<std::string>, std::string> branch_names(const std::string& repo) {
  auto out = run_git_blocking(repo, {"branch", "-a", "--format=%(refname)"});
  if (!out) return std::unexpected(std::move(out.error()));
  std::unordered_set<std::string> names;
  for (const std::string_view raw : lines_of(*out)) {
    const std::string_view line = base::trim(raw);
    std::string_view name;
    if (line.starts_with("refs/heads/")) {
      name = line.substr(11);
    } else if (line.starts_with("refs/remotes/")) {
      const std::string_view rest = line.substr(13);
      const auto slash = rest.find('/');
      if (slash == std::string_view::npos) continue;
      name = rest.substr(slash + 1);
    }
    if (!name.empty() && name != "HEAD") names.emplace(name);
  }
  return names;
}

std::string repo_folder_name(const std::string& repo_path) {
  const fs::path name = fs::path(repo_path).lexically_normal().filename();
  const std::string text = name.string();
  if (text.empty() || text == "." || text == "..") return "repo";
  return base::from_utf8_lossy(text);
}

// The canonical root joined with `name` lies inside the canonical repository.
bool inside_of(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

std::expected<std::string, std::string> run_git_blocking(const std::optional<std::string>& dir,
                                                         const std::vector<std::string>& args) {
  Pipe out, err;
  if (!out.ok() || !err.ok()) return std::unexpected(start_failure(dir, args, errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);
  if (dir) posix_spawn_file_actions_addchdir_np(&actions, dir->c_str());
  std::vector<std::string> words{"git"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::unexpected(start_failure(dir, args, spawned));
  out.close_write();
  err.close_write();
  std::string output, errors;
  drain(out.fds[0], err.fds[0], output, errors);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const rt::ExitStatus exit = rt::ExitStatus::from_wait_status(status);
  if (!exit.success()) {
    std::string text = trimmed_text(errors);
    if (!text.empty()) return std::unexpected("git: " + text);
    return std::unexpected("git " + (args.empty() ? std::string("?") : args.front()) + " failed (" +
                           exit.to_string() + ")");
  }
  return trimmed_text(output);
}

std::expected<CheckoutIdentity, std::string> git_roots(std::string_view device_id, const std::string& dir) {
  auto both = run_git_blocking(dir, {"rev-parse", "--show-toplevel", "--path-format=absolute", "--git-dir"});
  if (!both) return std::unexpected(std::move(both.error()));
  std::string top, git_dir;
  const auto lines = lines_of(*both);
  if (lines.size() == 2) {
    top = std::string(lines[0]);
    git_dir = std::string(lines[1]);
  } else {
    auto t = run_git_blocking(dir, {"rev-parse", "--show-toplevel"});
    if (!t) return std::unexpected(std::move(t.error()));
    auto g = run_git_blocking(dir, {"rev-parse", "--path-format=absolute", "--git-dir"});
    if (!g) return std::unexpected(std::move(g.error()));
    top = std::move(*t);
    git_dir = std::move(*g);
  }
  CheckoutIdentity identity;
  identity.root = canonical_or_same(top);
  identity.git_dir = canonical_or_same(git_dir);
  std::string digest_input(device_id);
  digest_input.push_back('\0');
  digest_input += base::from_utf8_lossy(identity.git_dir);
  identity.id = base::sha256_hex(digest_input);
  return identity;
}

std::expected<std::optional<dochost::RepoLookups::Root>, std::string> GitRepoLookups::repo_root(
    const std::string& dir) {
  auto identity = git_roots(device_id_, dir);
  if (!identity) return none_outside_repository<Root>(dir, std::move(identity.error()));
  return Root{.root = base::from_utf8_lossy(identity->root), .checkout_id = identity->id};
}

std::expected<std::optional<std::string>, std::string> GitRepoLookups::current_branch(const std::string& dir) {
  auto branch = run_git_blocking(dir, {"branch", "--show-current"});
  if (!branch) return none_outside_repository<std::string>(dir, std::move(branch.error()));
  if (branch->empty()) return std::optional<std::string>();  // a detached head
  return std::optional<std::string>(std::move(*branch));
}

std::expected<std::optional<std::string>, std::string> GitRepoLookups::head_commit(const std::string& dir) {
  auto head = run_git_blocking(dir, {"rev-parse", "--verify", "HEAD^{commit}"});
  if (head) {
    if (head->empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*head));
  }
  auto inside = run_git_blocking(dir, {"rev-parse", "--is-inside-work-tree"});
  if (inside && *inside == "true") return std::optional<std::string>();  // no commit yet
  return none_outside_repository<std::string>(dir, std::move(head.error()));
}

fs::path worktrees_root(const run::EnvReader& env) {
  const run::EnvReader read = env ? env : run::process_env();
  if (auto pinned = read("MIRRAVEL_LIGHT_WORKTREES_DIR"); pinned && !pinned->empty()) return fs::path(*pinned);
  std::string home = read("HOME").value_or("");
  if (home.empty()) home = read("USERPROFILE").value_or("");
  if (home.empty()) home = "/";
  return fs::path(home) / ".mirravel-light" / "worktrees";
}

std::expected<CreatedWorktree, EngineError> create_worktree(const std::string& repo_path, const std::string& start,
                                                            const fs::path& root, std::string_view device_id) {
  const std::string folder = repo_folder_name(repo_path);
  const fs::path base = root / folder;
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (!ec) {
    std::error_code repo_ec;
    const fs::path canonical_repo = fs::canonical(repo_path, repo_ec);
    if (!repo_ec && inside_of(canonical_root / folder, canonical_repo)) {
      return std::unexpected(EngineError::other("Worktrees for " + folder +
                                                " would be created inside the repository at " + repo_path +
                                                ". Choose a different worktree location in Settings."));
    }
  }
  auto branches = branch_names(repo_path);
  if (!branches) return std::unexpected(EngineError::other(std::move(branches.error())));

  std::optional<std::string> name;
  for (std::uint64_t i = 0; i < 50 && !name; ++i) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    const std::uint64_t seed = nanos < 0 ? i : static_cast<std::uint64_t>(nanos % 1'000'000'000);
    const std::uint64_t v = seed + i * 2654435769ULL;
    std::string candidate = std::string(kAdjectives[v % 16]) + "-" + std::string(kNouns[(v / 31) % 16]);
    struct stat st {};
    if (::lstat((base / candidate).c_str(), &st) == 0) continue;  // something is there already
    if (branches->contains("mirravel-light/" + candidate)) continue;
    name = std::move(candidate);
  }
  if (!name) return std::unexpected(EngineError::other("Could not allocate a worktree name"));

  fs::create_directories(base, ec);
  if (ec) return std::unexpected(EngineError::io_errno(ec.value()));
  CreatedWorktree made;
  made.repo_path = base::from_utf8_lossy(repo_path);
  made.path = base::from_utf8_lossy((base / *name).string());
  made.branch = "mirravel-light/" + *name;
  made.name = *name;
  std::vector<std::string> args{"worktree", "add", "-b", made.branch, (base / *name).string()};
  if (!start.empty()) args.push_back(start);
  if (auto added = run_git_blocking(repo_path, args); !added) {
    return std::unexpected(EngineError::other(std::move(added.error())));
  }
  auto identity = git_roots(device_id, (base / *name).string());
  if (!identity) return std::unexpected(EngineError::other(std::move(identity.error())));
  made.checkout_id = std::move(identity->id);
  return made;
}

}  // namespace quarn::engine::assembly
