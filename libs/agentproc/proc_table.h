// The process table and single facts of one process, read from /proc.
//
//   agentproc::ProcFs proc;                       // "/proc"; tests point it at a crafted folder
//   auto table = proc.read();                     // every readable /proc/<pid>/stat, kernel order
//   auto start = proc.start_time(pid);            // microseconds since the epoch
//   auto argv  = proc.arguments(pid);             // from cmdline, lossy UTF-8
//
// A process is named by its pid together with its start time: the kernel's
// boot time (btime of <root>/stat) × 10⁶ plus its start ticks × 10⁶ / CLK_TCK.
// A later process that reuses the pid has another start time. Nothing here
// fails: an unreadable table is empty, a vanished process gives nullopt.
// All calls are synchronous and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::agentproc {

// One row of the process table.
struct ProcEntry {
  int pid = 0;
  int ppid = 0;
  int pgid = 0;  // 0 when a ps row gave none
  std::optional<std::uint64_t> start;

  friend bool operator==(const ProcEntry&, const ProcEntry&) = default;
};

// What /proc/<pid>/stat says of one process.
struct ProcStat {
  int pid = 0;
  std::string comm;  // the command name (lossy UTF-8)
  char state = '?';  // 'Z' for a zombie
  int ppid = 0;
  int pgid = 0;
  std::uint64_t start = 0;  // microseconds since the epoch
};

class ProcFs {
 public:
  explicit ProcFs(std::string root = "/proc", long ticks_per_second = 0);

  // The process table; empty when it can't be read.
  [[nodiscard]] std::vector<ProcEntry> read() const;
  [[nodiscard]] std::optional<ProcStat> stat(int pid) const;
  [[nodiscard]] std::optional<std::uint64_t> start_time(int pid) const;
  // The argument vector; nullopt when it can't be read or is empty (kernel threads, zombies).
  [[nodiscard]] std::optional<std::vector<std::string>> arguments(int pid) const;
  // The executable image path (the exe link).
  [[nodiscard]] std::optional<std::string> executable(int pid) const;
  [[nodiscard]] const std::string& root() const { return root_; }

  // The process's own /proc.
  [[nodiscard]] static const ProcFs& system();

 private:
  [[nodiscard]] std::optional<std::uint64_t> boot_time() const;
  std::string root_;
  long ticks_;
};

// One row of `ps -A -o pid=,ppid=,pgid=`: pid and ppid required, pgid 0 when
// missing or unreadable; the start time from `proc`.
[[nodiscard]] std::optional<ProcEntry> parse_ps_row(std::string_view line, const ProcFs& proc = ProcFs::system());

// Parses the text of /proc/<pid>/stat (exposed for tests).
[[nodiscard]] std::optional<ProcStat> parse_stat(std::string_view text, std::uint64_t boot_time_s, long ticks);

}  // namespace quarn::agentproc
