// The shell commands this device runs for chats, agents and the app.
//
// A foreground run (`Commands::run`) waits for the command under a time
// limit and answers its output, exit code and final folder; at most 16 run
// at once. A background command (`Commands::start`) keeps running with its
// output in memory (the newest 128 KiB), to be read, tailed, listed, watched
// and stopped; at most 32 run at once, and ended ones are kept for an hour
// (at most the 32 latest). Nothing is written to disk: after a restart no
// earlier command is known.
//
//   commands::Commands cmds(handle);
//   auto st = cmds.start("/work", "npm run dev", "chat-1");   // CommandStatus, "running"
//   auto out = cmds.read(st->id);                              // output since the last read
//   co_await cmds.stop(st->id);                                // "stopped" within 6 s
//
// Thread-safe: operations may be called from any task at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.h"
#include "engine/commands/shell.h"
#include "proto/entities.h"
#include "rpc/service.h"
#include "rt/clock.h"
#include "rt/notify.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/watch.h"

namespace quarn::engine::commands {

inline constexpr std::size_t kForegroundLimit = 16;
inline constexpr std::size_t kBackgroundLimit = 32;
inline constexpr std::size_t kEndedKept = 32;
inline constexpr std::size_t kRingBytes = 131072;
inline constexpr std::size_t kReadWindow = 49152;
inline constexpr std::chrono::seconds kMaxForeground{600};
inline constexpr std::chrono::seconds kDefaultForeground{120};
inline constexpr std::chrono::seconds kEndedKeptFor{3600};
inline constexpr std::chrono::milliseconds kDrain{250};
inline constexpr std::chrono::seconds kStopGrace{2};
inline constexpr std::chrono::seconds kStopWait{6};

// How a background command ended.
struct End {
  std::optional<std::int32_t> code;  // absent when a signal ended it
  rt::Clock::TimePoint at;
  bool stopped = false;
};

// A command as callers see it. JSON: id, command, cwd, status, exitCode
// (ended with a code), durationMs, output (when read), omittedBytes (not 0).
struct CommandStatus {
  std::string id;
  std::string command;
  std::string cwd;
  std::string status;  // "running", "exited" or "stopped"
  std::optional<std::int32_t> exit_code{};
  std::uint64_t duration_ms = 0;
  std::optional<std::string> output{};
  std::uint64_t omitted_bytes = 0;
  [[nodiscard]] json::Value to_json() const;
};

// A foreground run's result. JSON: exitCode, output, omittedBytes (not 0),
// timedOut, durationMs, cwd (when known).
struct CommandOutcome {
  std::string output;
  std::uint64_t omitted_bytes = 0;
  std::optional<std::int32_t> exit_code;
  bool timed_out = false;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> cwd;
  [[nodiscard]] json::Value to_json() const;
};

// A command id from an RPC argument, with the device it names after its
// last "@" ("cmd-1a2b@d2").
struct CommandTask {
  std::string id;
  std::optional<std::string> device;
  [[nodiscard]] static std::optional<CommandTask> parse(std::string_view text);
  friend bool operator==(const CommandTask&, const CommandTask&) = default;
};

// How many of a device's background commands a chat still shows (the
// sessions engine).
class ShownCommands {
 public:
  virtual ~ShownCommands() = default;
  virtual std::size_t shown_commands_on(std::string_view device, const std::optional<std::string>& chat) = 0;
};

class Background;
struct Inner;

class Commands {
 public:
  // Reads SHELL once (see user_shell).
  explicit Commands(rt::Handle handle);
  Commands(rt::Handle handle, std::string shell);

  // Foreground run of at most `limit` (600 s at most).
  boost::asio::awaitable<std::expected<CommandOutcome, std::string>> run(std::string folder, std::string command,
                                                                        std::chrono::nanoseconds limit);

  std::expected<CommandStatus, std::string> start(const std::string& cwd, const std::string& command,
                                                  const std::optional<std::string>& chat);
  std::expected<std::shared_ptr<Background>, std::string> get(std::string_view id) const;
  // Oldest start first; only the chat's commands when one is named.
  std::vector<CommandStatus> list(const std::optional<std::string>& chat) const;
  // The output produced since the previous read (its newest 48 KiB).
  std::expected<CommandStatus, std::string> read(std::string_view id) const;
  // The newest 48 KiB of output, and whether output came before it.
  std::expected<std::pair<std::string, bool>, std::string> tail(std::string_view id) const;
  // The chat's list at once, then after every change of the table.
  std::unique_ptr<::quarn::rpc::ValueStream> watch(std::optional<std::string> chat) const;
  // Background commands running plus foreground runs in progress.
  std::size_t running() const;
  // Stops a command (waiting up to 6 s) and answers its status with output.
  boost::asio::awaitable<std::expected<CommandStatus, std::string>> stop(std::string id);
  // Engine shutdown: stops every running command at once.
  boost::asio::awaitable<void> stop_all();

  // Another device's commands followed for a chat, one follower per pair:
  // `follow` calls `start` and keeps the task it answers only when the pair
  // has no follower yet (or its task has ended), and says whether it did;
  // `followed` tells whether the chat still shows the device's commands and
  // forgets the pair's follower when it does not, both under one lock, so a
  // command shown after a follower gave up starts a new one.
  bool follow(std::string device, std::optional<std::string> chat, const std::function<rt::AbortHandle()>& start);
  bool followed(ShownCommands& sessions, const std::string& device, const std::optional<std::string>& chat);
  // Stops the commands of chats that are archived, or deleted after being seen.
  void follow_chats(rt::WatchReceiver<std::vector<proto::Chat>> chats);

  const std::string& shell() const noexcept;
  ShellKind kind() const noexcept;

 private:
  explicit Commands(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// One background command, shared by the table, its supervisor and readers.
class Background : public std::enable_shared_from_this<Background> {
 public:
  const std::string id;
  const std::string command;
  const std::string cwd;
  const std::optional<std::string> chat;
  const rt::Clock::TimePoint started;

  Background(std::string id, std::string command, std::string cwd, std::optional<std::string> chat,
             rt::Clock& clock);

  // The snapshot; with output it returns and consumes what came since the
  // previous read.
  CommandStatus status(bool with_output);
  std::optional<End> end() const { return end_rx_.get(); }
  // Asks the supervisor to stop the command and waits up to 6 s for its end.
  boost::asio::awaitable<void> stop();
  // Raises the stop signal without waiting.
  void request_stop() { stop_signal_.notify_one(); }
  // Bytes of output kept, and written in all.
  std::uint64_t kept_bytes() const {
    std::lock_guard l(out_mu_);
    return bytes_.size();
  }
  std::uint64_t total_bytes() const {
    std::lock_guard l(out_mu_);
    return total_;
  }

 private:
  friend class Commands;
  friend boost::asio::awaitable<void> supervise(rt::Handle, std::shared_ptr<agentproc::owned::Child>,
                                                std::vector<rt::AbortOnDrop>, rt::Receiver<std::string>,
                                                std::shared_ptr<Background>, std::weak_ptr<Inner>);
  void append(std::string_view chunk);
  std::pair<std::string, bool> tail();
  void finish(End end) { end_tx_.send(std::move(end)); }

  rt::Clock& clock_;
  mutable std::mutex out_mu_;
  std::deque<char> bytes_;
  std::uint64_t total_ = 0;
  std::uint64_t read_to_ = 0;
  rt::WatchSender<std::optional<End>> end_tx_;
  rt::WatchReceiver<std::optional<End>> end_rx_;
  rt::Notify stop_signal_;
};

}  // namespace quarn::engine::commands
