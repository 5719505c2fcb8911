// Logging set-up for each process mode, the rotating log file and the panic
// hook.
//
// One set of outputs per process, installed once at start by `init_logging`:
//
//   mode                              outputs                       default filter
//   engine, headless, headed          stdout + logs/<file>          info, quarn::crdt* at warn
//   mcp, plugin, template             stderr only, no colour        warn
//   every other command               stdout                        warn
//
// SPDLOG_LEVEL replaces the default filter when every directive parses
// ("debug", "info,quarn_harness::rpc=debug"; a bare level sets the level of every
// target not named, info when none is given). Standard output is coloured
// unless NO_COLOR is set to a non-empty value.
//
// The file of a log name is "mirravel-light-<name>.log" in the data
// directory's "logs" folder, locked by the process that owns it. The data and
// logs folders are made owner-only (0700), log files 0600; log files are never
// opened through a link, and a link in place of the logs folder turns file
// logging off. Every start
// of the owner moves the previous file to generation 1 ("<file>.old"), older
// ones to ".old.2" ... ".old.10"; a file that reaches 64 MiB rotates the same
// way while being written. The generations together stay within 64 MiB, but
// generation 1 is always kept. A second process of the same mode writes
// "mirravel-light-<name>.<pid>.log" instead; such files older than seven days
// are removed at the owner's next start.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <spdlog/common.h>

#include "cli/environment.h"

namespace quarn::cli::logging {

inline constexpr std::uint64_t kLogSizeLimit = 64ull * 1024 * 1024;
inline constexpr int kGenerations = 10;
inline constexpr std::string_view kFilePrefix = "mirravel-light-";
inline constexpr std::chrono::seconds kFallbackMaxAge{7 * 24 * 60 * 60};
// The replicated-document library's targets (its public and internal parts).
inline constexpr std::string_view kCrdtTargets[] = {"quarn::crdt", "quarn::crdt::internal"};
// The target of the panic events.
inline constexpr std::string_view kTarget = "quarn_cli::logging";

// Size limit of the live file and budget of all its generations; tests make
// them small.
struct LogLimits {
  std::uint64_t limit = kLogSizeLimit;
  std::uint64_t budget = kLogSizeLimit;
};

// Path of generation `n` (1 to 10) of `path`: "<path>.old", "<path>.old.<n>".
[[nodiscard]] std::filesystem::path generation_path(const std::filesystem::path& path, int n);

// Shifts the generations of `path` up by one (dropping generation 10), moves
// `path` to generation 1 and deletes the oldest generations beyond the budget
// (generation 1 always stays). Returns the outcome of moving `path`; every
// other file-system error is ignored. Not synchronised: the caller owns the
// file (holds its lock).
std::error_code rotate_log(const std::filesystem::path& path, std::uint64_t budget = kLogSizeLimit);

// An open file descriptor, closed when destroyed. Move-only.
class LogFile {
 public:
  LogFile() = default;
  explicit LogFile(int fd) : fd_(fd) {}
  LogFile(LogFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LogFile& operator=(LogFile&& other) noexcept;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct OpenedLog {
  LogFile file;
  std::filesystem::path path;
};

// Opens the log file of `name` in `<data_dir>/logs` for writing: the live file
// when no other process holds its lock (rotating the previous one, under its
// lock, and pruning stale busy files), otherwise the busy fallback file of this
// process id, made afresh. Nothing when no file could be opened.
[[nodiscard]] std::optional<OpenedLog> open_log_file(std::string_view name, const std::filesystem::path& data_dir,
                                                     const LogLimits& limits = {});

// The writer behind the file output: rotates the file before a write once the
// bytes written reach the limit, keeping the full file's lock until the new
// file is locked; when another process took the new live file meanwhile, the
// writer goes on in this process's fallback file. Safe from any thread.
class RotatingLog {
 public:
  RotatingLog(std::filesystem::path path, LogFile file, std::uint64_t bytes_written, LogLimits limits = {});

  // Writes `bytes` with one write call; the count written or the I/O error.
  std::expected<std::size_t, std::error_code> write(std::string_view bytes);

  // The file written now (the fallback file after losing the live one).
  std::filesystem::path path() const;
  std::uint64_t bytes_written() const;

 private:
  const LogLimits limits_;
  mutable std::mutex mutex_;
  std::filesystem::path path_;   // guarded by mutex_
  std::uint64_t bytes_written_;  // guarded by mutex_
  LogFile file_;                 // guarded by mutex_
};

// A filter: the level of every target not named, and the named targets' own.
struct LogFilter {
  spdlog::level::level_enum level = spdlog::level::info;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;

  [[nodiscard]] spdlog::level::level_enum level_for(std::string_view target) const;
  friend bool operator==(const LogFilter&, const LogFilter&) = default;
};

// Parses SPDLOG_LEVEL directives strictly: nothing when any directive is not
// "level" or "target=level" with a known level name, or when there is none.
[[nodiscard]] std::optional<LogFilter> parse_filter(std::string_view directives);

// The default filter of the file-logging modes (info, crdt at warn) or of the
// others (warn).
[[nodiscard]] LogFilter default_filter(bool file_logging);

// What `init_logging` installs, built without installing it.
struct Subscriber {
  LogFilter filter;
  std::vector<spdlog::sink_ptr> sinks;
  // The log file written, when there is one.
  std::optional<std::filesystem::path> file;
};

// Builds the outputs and filter of one configuration (see the table above).
// `to_file` needs the data directory, which stops the process with "HOME not
// set" when it can't be found.
[[nodiscard]] Subscriber build_subscriber(bool to_file, std::string_view name, bool stderr_only,
                                          const Environment& env, const LogLimits& limits = {});

// Makes `subscriber` the process's outputs and filter, for every target
// logger made before or after. A second call stops the process with "failed
// to set global default subscriber". Call on the main thread at start.
void install(Subscriber subscriber);

// build_subscriber + install.
void init_logging(bool to_file, std::string_view name, bool stderr_only,
                  const Environment& env = process_environment());

// Installs the panic hook: every fatal stop, uncaught exception or fatal
// signal logs "application panic" with `panic` and `backtrace` fields, tells
// the trial note (when set) and then runs the previous handler.
void long_running_setup();

// The self-update trial's note of a panic; it records the text only while a
// new version is on trial.
using TrialPanicNote = void (*)(std::string_view panic_text);
void set_trial_panic_note(TrialPanicNote note);

}  // namespace quarn::cli::logging
