#include "agentproc/internal/blocking_child.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

extern char** environ;

namespace quarn::agentproc::internal {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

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
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::vector<std::string> child_environment(const BlockingSpawn& how) {
  std::unordered_set<std::string> replaced;
  for (const auto& [k, v] : how.env_set) replaced.insert(k);
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!replaced.contains(std::string(entry.substr(0, entry.find('='))))) out.emplace_back(entry);
  }
  for (const auto& [k, v] : how.env_set) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

std::optional<BlockingChild> spawn_blocking(const BlockingSpawn& how) {
  SpawnSetup setup;
  Fd out_read, out_write, err_read, err_write;
  auto make_pipe = [](Fd& r, Fd& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    r = Fd(p[0]);
    w = Fd(p[1]);
    ::fcntl(p[0], F_SETFL, ::fcntl(p[0], F_GETFL) | O_NONBLOCK);
    return true;
  };
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (how.pipe_stdout) {
    if (!make_pipe(out_read, out_write)) return std::nullopt;
    posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (how.pipe_stderr) {
    if (!make_pipe(err_read, err_write)) return std::nullopt;
    posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  }

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP, SIGTTIN,
                SIGTTOU}) {
    sigaddset(&defaults, s);
  }
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  if (how.detach == BlockingSpawn::Detach::new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attr, 0);
  } else if (how.detach == BlockingSpawn::Detach::new_session) {
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<std::string> argv_s;
  argv_s.push_back(how.program);
  argv_s.insert(argv_s.end(), how.args.begin(), how.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = child_environment(how);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // A bare name is looked up on PATH.
  const bool search = how.program.find('/') == std::string::npos;
  const int rc = search ? ::posix_spawnp(&pid, how.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data())
                        : ::posix_spawn(&pid, how.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return std::nullopt;
  return BlockingChild{pid, std::move(out_read), std::move(err_read)};
}

WaitResult try_wait(int pid, int* status) {
  int ws = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &ws, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return WaitResult::running;
  if (r == pid) {
    if (status) *status = ws;
    return WaitResult::exited;
  }
  return WaitResult::failed;
}

void reap(int pid) {
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
}

void OutputPipe::read_available() {
  std::string chunk(chunk_, '\0');
  while (fd_.valid()) {
    if (data_.size() >= cap_) {
      fd_.reset();
      return;
    }
    ssize_t n = ::read(fd_.get(), chunk.data(), chunk.size());
    if (n > 0) {
      data_.append(chunk.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    fd_.reset();  // end of file or a read error
  }
}

void pump(std::initializer_list<OutputPipe*> pipes, std::chrono::milliseconds limit) {
  std::vector<pollfd> fds;
  for (OutputPipe* p : pipes) {
    if (p->open()) fds.push_back(pollfd{p->fd(), POLLIN, 0});
  }
  if (fds.empty()) {
    sleep_for(limit);
    return;
  }
  int rc;
  do {
    rc = ::poll(fds.data(), fds.size(), static_cast<int>(limit.count()));
  } while (rc < 0 && errno == EINTR);
  for (OutputPipe* p : pipes) p->read_available();
}

void sleep_for(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return;
  timespec req{static_cast<time_t>(d.count() / 1'000'000'000), static_cast<long>(d.count() % 1'000'000'000)};
  timespec rem{};
  while (::nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

void name_thread(const std::string& name) {
  std::string cut = name.substr(0, 15);
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace quarn::agentproc::internal
