// Child processes: posix_spawn with pipes, a pidfd for the exit, reaping.
#include "rt/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "rt/executor.h"

extern char** environ;

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace quarn::rt {

namespace asio = boost::asio;

namespace internal {

struct ChildState {
  ChildState(int pid, bool own_group, bool kill_on_drop, asio::posix::stream_descriptor pidfd)
      : pid(pid), own_group(own_group), kill_on_drop(kill_on_drop), pidfd(std::move(pidfd)) {}

  const int pid;
  const bool own_group;
  bool kill_on_drop;
  asio::posix::stream_descriptor pidfd;  // readable once the child exited

  std::mutex mu;
  std::optional<ExitStatus> status;
  std::optional<Child::Pipe> in, out, err;

  // Reaps without blocking; the status once reaped.
  std::optional<ExitStatus> try_reap() {
    std::lock_guard lock(mu);
    if (status) return status;
    int ws = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &ws, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      status = ExitStatus::from_wait_status(ws);
    } else if (r < 0 && errno == ECHILD) {
      status = ExitStatus{};  // reaped elsewhere: the status is unknown
    }
    return status;
  }

  bool reaped() {
    std::lock_guard lock(mu);
    return status.has_value();
  }
};

}  // namespace internal

namespace {

ProcessError os_error(ProcessError::Kind kind, int err, std::string what) {
  return ProcessError{kind, err, std::move(what) + ": " + std::generic_category().message(err)};
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

std::vector<std::string> build_env(const Command& cmd) {
  std::unordered_set<std::string> drop(cmd.env_remove.begin(), cmd.env_remove.end());
  for (auto& [k, v] : cmd.env) drop.insert(k);
  std::vector<std::string> out;
  if (!cmd.env_clear) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      std::string name(entry.substr(0, eq));
      if (!drop.contains(name)) out.emplace_back(entry);
    }
  }
  // A later setting of the same name wins.
  std::unordered_set<std::string> seen;
  std::vector<std::string> sets;
  for (auto it = cmd.env.rbegin(); it != cmd.env.rend(); ++it) {
    if (seen.insert(it->first).second) sets.push_back(it->first + "=" + it->second);
  }
  out.insert(out.end(), sets.rbegin(), sets.rend());
  return out;
}

// Spawn attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::string ExitStatus::to_string() const {
  if (code) return "exit status: " + std::to_string(*code);
  if (signal) {
    const char* name = ::sigabbrev_np(*signal);
    return "signal: " + std::to_string(*signal) + (name ? std::string(" (SIG") + name + ")" : "");
  }
  return "exit status: unknown";
}

ExitStatus ExitStatus::from_wait_status(int status) noexcept {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

std::expected<Child, ProcessError> Child::spawn(const Handle& rt, const Command& cmd) {
  using Kind = ProcessError::Kind;
  if (cmd.program.empty()) return std::unexpected(ProcessError{Kind::not_found, ENOENT, "no program given"});

  SpawnSetup setup;
  // Pipes: index 0 is the read end. Both ends are close-on-exec; the child's
  // end is duplicated onto 0/1/2, which clears the flag there only.
  Fd parent_end[3], child_end[3];
  const Stdio modes[3] = {cmd.stdin_mode, cmd.stdout_mode, cmd.stderr_mode};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::pipe) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(os_error(Kind::io, errno, "cannot create a pipe"));
      // stdin: the child reads p[0]; stdout/stderr: the child writes p[1].
      if (i == 0) {
        child_end[i] = Fd(p[0]);
        parent_end[i] = Fd(p[1]);
      } else {
        child_end[i] = Fd(p[1]);
        parent_end[i] = Fd(p[0]);
      }
      posix_spawn_file_actions_adddup2(&setup.actions, child_end[i].fd, i);
    } else if (modes[i] == Stdio::null) {
      posix_spawn_file_actions_addopen(&setup.actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  if (cmd.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, cmd.cwd->c_str());

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  // Signals the engine may ignore or catch go back to their defaults in the child.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP,
                SIGTTIN, SIGTTOU}) {
    sigaddset(&defaults, s);
  }
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  if (cmd.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attr, 0);
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<std::string> argv_s;
  argv_s.push_back(cmd.arg0 ? *cmd.arg0 : cmd.program);
  argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = build_env(cmd);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const bool search = cmd.program.find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, cmd.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data())
                  : ::posix_spawn(&pid, cmd.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) {
    if (rc == ENOENT && cmd.cwd) {
      struct stat st;
      if (::stat(cmd.cwd->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(os_error(Kind::not_found, rc, "working directory not found: " + *cmd.cwd));
    }
    Kind kind = rc == ENOENT ? Kind::not_found : rc == EACCES ? Kind::permission_denied : Kind::spawn_failed;
    return std::unexpected(os_error(kind, rc, "cannot start " + cmd.program));
  }
  for (auto& c : child_end) c.reset();

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int err = errno;
    ::kill(pid, SIGKILL);
    int ws;
    ::waitpid(pid, &ws, 0);
    return std::unexpected(os_error(Kind::spawn_failed, err, "pidfd_open failed (Linux 5.3 or later is needed)"));
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);

  auto ex = io_executor(rt);
  auto state = std::make_shared<internal::ChildState>(pid, cmd.new_process_group, cmd.kill_on_drop,
                                                      asio::posix::stream_descriptor(ex, pidfd));
  if (parent_end[0].fd >= 0) state->in.emplace(ex, parent_end[0].release());
  if (parent_end[1].fd >= 0) state->out.emplace(ex, parent_end[1].release());
  if (parent_end[2].fd >= 0) state->err.emplace(ex, parent_end[2].release());
  return Child(std::move(state));
}

Child::Child(std::shared_ptr<internal::ChildState> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Child dropped(std::move(*this));
    state_ = std::move(o.state_);
  }
  return *this;
}

Child::~Child() {
  if (!state_) return;
  auto st = std::move(state_);
  if (st->reaped()) return;
  if (st->kill_on_drop) ::kill(st->own_group ? -st->pid : st->pid, SIGKILL);
  if (st->try_reap()) return;
  // Reap in the background once it exits; the handler keeps the state alive.
  st->pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                       [st](boost::system::error_code ec) {
                         if (!ec) st->try_reap();
                       });
}

int Child::pid() const noexcept { return state_->pid; }

std::optional<int> Child::process_group() const noexcept {
  if (state_->own_group) return state_->pid;
  return std::nullopt;
}

std::optional<Child::Pipe> Child::take_stdin() { return std::exchange(state_->in, std::nullopt); }
std::optional<Child::Pipe> Child::take_stdout() { return std::exchange(state_->out, std::nullopt); }
std::optional<Child::Pipe> Child::take_stderr() { return std::exchange(state_->err, std::nullopt); }

asio::awaitable<ExitStatus> Child::wait_exit() {
  auto st = state_;
  for (;;) {
    std::optional<ExitStatus> s = st->try_reap();
    if (s) co_return *s;
    co_await st->pidfd.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
  }
}

std::optional<ExitStatus> Child::try_wait() { return state_->try_reap(); }

std::optional<ExitStatus> Child::exit_status() const {
  std::lock_guard lock(state_->mu);
  return state_->status;
}

std::expected<void, ProcessError> Child::signal(int sig) {
  std::lock_guard lock(state_->mu);
  if (state_->status) return {};  // reaped: the pid may belong to someone else now
  if (::kill(state_->pid, sig) != 0)
    return std::unexpected(os_error(ProcessError::Kind::io, errno, "cannot signal the child"));
  return {};
}

std::expected<void, ProcessError> Child::signal_group(int sig) {
  if (!state_->own_group)
    return std::unexpected(ProcessError{ProcessError::Kind::io, 0, "the child leads no process group"});
  if (::kill(-state_->pid, sig) != 0)
    return std::unexpected(os_error(ProcessError::Kind::io, errno, "cannot signal the child's process group"));
  return {};
}

std::expected<void, ProcessError> Child::kill() {
  if (state_->own_group) {
    auto r = signal_group(SIGKILL);
    if (r || r.error().os_error != ESRCH) return r;
    return {};
  }
  return signal(SIGKILL);
}

void Child::set_kill_on_drop(bool kill) noexcept { state_->kill_on_drop = kill; }

asio::awaitable<std::optional<std::string>> LineReader::next_line() {
  char chunk[16384];
  for (;;) {
    std::size_t nl = buffer_.find('\n', scanned_);
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      scanned_ = 0;
      co_return line;
    }
    scanned_ = buffer_.size();
    if (eof_) {
      if (buffer_.empty()) co_return std::nullopt;
      std::string last = std::move(buffer_);
      buffer_.clear();
      scanned_ = 0;
      co_return last;
    }
    auto [ec, n] = co_await pipe_.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    buffer_.append(chunk, n);
    if (ec == asio::error::eof) {
      eof_ = true;
    } else if (ec) {
      throw boost::system::system_error(ec);
    }
  }
}

asio::awaitable<std::string> read_to_end(Child::Pipe& pipe) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    out.append(buf, n);
    if (ec == asio::error::eof) co_return out;
    if (ec) throw boost::system::system_error(ec);
  }
}

asio::awaitable<boost::system::error_code> write_all(Child::Pipe& pipe, std::string_view data) {
  auto [ec, n] = co_await asio::async_write(pipe, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return ec;
}

}  // namespace quarn::rt
