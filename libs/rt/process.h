// Child processes whose exit and output are awaited, not polled.
//
// The child's standard pipes are Asio stream descriptors and the child's
// pidfd (Linux 5.3+) is a descriptor that becomes readable when the child
// exits, so wait_exit() is one await.
//
//   rt::Command cmd{.program = "/bin/sh", .args = {"-c", "echo hi; exit 3"}};
//   auto child = rt::Child::spawn(handle, cmd);           // std::expected<Child, ProcessError>
//   auto out = child->take_stdout();                      // std::optional<stream_descriptor>
//   std::string text = co_await rt::read_to_end(*out);    // "hi\n"
//   rt::ExitStatus st = co_await child->wait_exit();       // st.code == 3
//
// A Child and the pipes taken from it use the runtime's io_context: they must
// not outlive the Runtime.
//
// A child is reaped exactly once: by wait_exit()/try_wait(), or, when the
// Child is destroyed first, in the background once it exits. With
// `kill_on_drop` the destruction first sends SIGKILL (to the child's process
// group when it leads one).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include "rt/runtime.h"

namespace quarn::rt {

// What a standard stream of the child is connected to.
enum class Stdio { pipe, null, inherit };

// How to start a child. Plain data; copy freely.
struct Command {
  // Path of the program, or a bare name looked up in PATH.
  std::string program{};
  // Arguments after argv[0].
  std::vector<std::string> args{};
  // argv[0]; the program text when empty.
  std::optional<std::string> arg0{};
  // Working directory; the engine's own when empty.
  std::optional<std::string> cwd{};
  // Start from an empty environment instead of the engine's.
  bool env_clear = false;
  // Variables removed from the inherited environment (exact names).
  std::vector<std::string> env_remove{};
  // Variables set (after the removals; a later entry wins).
  std::vector<std::pair<std::string, std::string>> env{};
  Stdio stdin_mode = Stdio::pipe;
  Stdio stdout_mode = Stdio::pipe;
  Stdio stderr_mode = Stdio::pipe;
  // Make the child the leader of a new process group (its id is the pid).
  bool new_process_group = true;
  // SIGKILL the child (its group when it leads one) when the Child is destroyed unreaped.
  bool kill_on_drop = false;
};

// How a child ended: an exit code or the signal that killed it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const noexcept { return code && *code == 0; }
  // "exit status: 3" or "signal: 9 (SIGKILL)".
  std::string to_string() const;
  static ExitStatus from_wait_status(int status) noexcept;
};

// A failed process operation.
struct ProcessError {
  enum class Kind { not_found, permission_denied, spawn_failed, io };
  Kind kind = Kind::spawn_failed;
  int os_error = 0;  // errno
  std::string text;
  const std::string& message() const noexcept { return text; }
};

namespace internal {
struct ChildState;
}

// Owns one started child process. Move-only, one owner at a time.
class Child {
 public:
  using Pipe = boost::asio::posix::stream_descriptor;

  // Starts `cmd` with its pipes on the runtime's io_context.
  static std::expected<Child, ProcessError> spawn(const Handle& rt, const Command& cmd);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  int pid() const noexcept;
  // The child's process group id when it leads one, else nullopt.
  std::optional<int> process_group() const noexcept;

  // The parent's ends of the pipes; each can be taken once.
  std::optional<Pipe> take_stdin();
  std::optional<Pipe> take_stdout();
  std::optional<Pipe> take_stderr();

  // Waits for the child to exit and reaps it (at once when already reaped).
  // Cancellable; a cancelled wait leaves the child running and unreaped.
  boost::asio::awaitable<ExitStatus> wait_exit();
  // Reaps the child when it has exited; nullopt while it runs.
  std::optional<ExitStatus> try_wait();
  // The status once reaped.
  std::optional<ExitStatus> exit_status() const;

  // Sends `sig` to the child (no effect once it is reaped).
  std::expected<void, ProcessError> signal(int sig);
  // Sends `sig` to the child's process group; fails when it leads none.
  std::expected<void, ProcessError> signal_group(int sig);
  // SIGKILL to the child's group (or the child alone without a group).
  std::expected<void, ProcessError> kill();
  void set_kill_on_drop(bool kill) noexcept;

 private:
  explicit Child(std::shared_ptr<internal::ChildState> state);
  std::shared_ptr<internal::ChildState> state_;
};

// Splits what a pipe delivers into lines. One owner at a time.
class LineReader {
 public:
  explicit LineReader(Child::Pipe pipe) : pipe_(std::move(pipe)) {}

  // The next line without its "\n" (a "\r" before it is kept); the last line
  // of the output may lack the "\n". nullopt at end of file. Throws
  // boost::system::system_error on read errors other than end of file.
  boost::asio::awaitable<std::optional<std::string>> next_line();
  Child::Pipe& pipe() noexcept { return pipe_; }

 private:
  Child::Pipe pipe_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no newline
  bool eof_ = false;
};

// Reads until end of file. Throws boost::system::system_error on other errors.
boost::asio::awaitable<std::string> read_to_end(Child::Pipe& pipe);
// Writes all of `data`; the error (e.g. broken pipe) when it could not.
boost::asio::awaitable<boost::system::error_code> write_all(Child::Pipe& pipe, std::string_view data);

}  // namespace quarn::rt
