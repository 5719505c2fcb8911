// The Claude child's standard streams and the small records around them.
//
// Lines to the child go through one unbounded channel; `stdin_writer` owns
// its receiver, writes each line with one line feed, and on `StdinClose`
// first lets an in-flight login refresh finish (at most 40 s) before it closes
// the child's input. `read_stderr` hands each standard-error line to the
// session's `harness::StderrTail` and logs it, with secrets masked, at debug
// level.
//
//   auto [tx, rx] = rt::unbounded<claude::StdinMsg>();
//   rt::spawn(h, claude::stdin_writer(std::move(pipe), config_dir, std::move(rx)));
//   claude::Stdin in(tx, /*keep_record=*/false);
//   in.send(claude::StdinLine{claude::initialize_request_line(claude::kInitializeRequestId)});
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "harness/stderr_tail.h"
#include "rt/channel.h"
#include "rt/process.h"
#include "rt/runtime.h"

namespace quarn::claude {

struct StdinLine {
  std::string text;  // without its line feed
  friend bool operator==(const StdinLine&, const StdinLine&) = default;
};
struct StdinClose {
  friend bool operator==(const StdinClose&, const StdinClose&) = default;
};
using StdinMsg = std::variant<StdinLine, StdinClose>;

// The session's way to the child's input, with an optional record of
// everything sent (kept to replay a session that had to be relaunched).
class Stdin {
 public:
  Stdin(rt::UnboundedSender<StdinMsg> sender, bool keep_record)
      : sender_(std::move(sender)), record_(keep_record ? std::optional<std::vector<StdinMsg>>(std::in_place)
                                                       : std::nullopt) {}

  // Records a copy, then queues; false (message dropped) once the writer stopped.
  bool send(StdinMsg msg);

  std::optional<std::vector<StdinMsg>>& record() { return record_; }
  const rt::UnboundedSender<StdinMsg>& sender() const { return sender_; }

 private:
  rt::UnboundedSender<StdinMsg> sender_;
  std::optional<std::vector<StdinMsg>> record_;
};

// Writes queued lines until a close, a write error or the end of the channel;
// then closes the child's input.
boost::asio::awaitable<void> stdin_writer(rt::Child::Pipe pipe, std::string refresh_lock_dir,
                                          rt::Receiver<StdinMsg> rx);

// The debug log line of one standard-error line, secrets masked.
[[nodiscard]] std::string stderr_log_line(std::string_view line);

// Reads the child's standard error (takes `fd`) line by line into the
// session's `tail`, and finishes the tail when the stream ends or fails.
boost::asio::awaitable<void> read_stderr(rt::Handle handle, int fd, harness::StderrTail tail);

// What the run loop knows of the user messages it sent.
enum class CommandState : uint8_t { kSent, kQueued, kStarted };

struct Commands {
  std::map<std::string, CommandState> map;
  bool seen = false;

  // Applies a command_lifecycle state; true for "started".
  bool lifecycle(const std::string& uuid, std::string_view state);
};

// After a cancellation: SIGTERM after `interrupt_grace`, SIGKILL after a
// further `shutdown_grace`, each once no login refresh is being saved (at
// most 40 s). A negative target is a process group.
boost::asio::awaitable<void> interrupt_escalation(std::string refresh_lock_dir,
                                                  std::chrono::milliseconds interrupt_grace, int target,
                                                  std::chrono::milliseconds shutdown_grace);

}  // namespace quarn::claude
