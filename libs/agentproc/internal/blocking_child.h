// Children that a plain thread starts, watches and reads without a runtime:
// the version probe, the login-shell capture and the launcher fallback block
// their calling thread by design, so they poll instead of awaiting.
//
//   BlockingSpawn spec{.program = "/bin/sh", .args = {"-c", "echo hi"}};
//   auto child = spawn_blocking(spec);          // nullopt when it cannot start
//   OutputPipe out(std::move(child->out));
//   out.pump(10ms);                             // reads what came, waits at most 10 ms
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarn::agentproc::internal {

// An owned file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

struct BlockingSpawn {
  std::string program;  // a path, or a bare name looked up on PATH
  std::vector<std::string> args;
  // Set on top of the engine's environment.
  std::vector<std::pair<std::string, std::string>> env_set;
  bool pipe_stdout = true;
  bool pipe_stderr = false;  // else the null device
  enum class Detach { none, new_group, new_session };
  Detach detach = Detach::new_group;
};

struct BlockingChild {
  int pid = -1;
  Fd out;  // read ends, non-blocking; invalid when not piped
  Fd err;
};

// Starts the child with standard input on the null device; nullopt when it cannot be started.
[[nodiscard]] std::optional<BlockingChild> spawn_blocking(const BlockingSpawn& spec);

// The child's state without blocking; `status` receives the wait status once it exited.
enum class WaitResult { running, exited, failed };
[[nodiscard]] WaitResult try_wait(int pid, int* status);
// Waits until the child is reaped (resuming after signals).
void reap(int pid);

// Collects what one pipe delivers, up to a cap.
class OutputPipe {
 public:
  explicit OutputPipe(Fd fd, std::size_t cap = static_cast<std::size_t>(-1), std::size_t chunk = 8192)
      : fd_(std::move(fd)), cap_(cap), chunk_(chunk) {}

  // Reads what is available now without blocking; stops (and closes) at end
  // of file, on a read error, or once the collected bytes reach the cap.
  void read_available();
  [[nodiscard]] bool open() const { return fd_.valid(); }
  void close() { fd_.reset(); }
  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] const std::string& data() const { return data_; }
  [[nodiscard]] std::string& data() { return data_; }

 private:
  Fd fd_;
  std::size_t cap_;
  std::size_t chunk_;
  std::string data_;
};

// Waits until one of the open pipes is readable or `limit` passed, then reads
// every open pipe. Sleeps the whole limit when no pipe is open.
void pump(std::initializer_list<OutputPipe*> pipes, std::chrono::milliseconds limit);

// Sleeps on the calling thread, resuming after signals.
void sleep_for(std::chrono::nanoseconds d);

// Gives the calling thread a name (cut to the kernel's 15 bytes).
void name_thread(const std::string& name);

}  // namespace quarn::agentproc::internal
