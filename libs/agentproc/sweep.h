// The leftover-agent sweep: at start the engine reads the ledgers other
// engines left in its data directory and ends the agents whose engine died.
//
//   registry::sweep_in_background(data_dir);   // own thread and runtime; returns at once
//
// For each ledger of a dead engine, every record is judged (is it still the
// recorded agent, and is it now unattended?) and orphans are ended with
// everything they started. The ledger is then removed, or rewritten with the
// records that wait for a Claude login refresh to be saved. Ledgers of live
// engines, and this engine's own files, are left alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agentproc/proc_table.h"
#include "agentproc/registry.h"

namespace quarn::agentproc::registry {

enum class Verdict { Orphan, Gone, PidReused, Unrecognised, Owned, RefreshPending };

[[nodiscard]] std::string_view verdict_name(Verdict v);

// The facts of a running pid.
struct Observation {
  std::optional<std::uint64_t> start;
  std::vector<std::string> arguments;
  std::optional<std::string> exe;
  std::optional<int> ppid;
};

struct SweepSettings {
  // How long `end` waits for a login refresh in all.
  std::chrono::milliseconds limit{300'000};
  // The pause between refresh checks.
  std::chrono::milliseconds refresh_poll{150};
  // The grace of ending an agent's process tree.
  std::chrono::milliseconds grace{5000};
  // The process table read.
  const ProcFs* proc = nullptr;
};

// nullopt when no process has the pid or it is a zombie.
[[nodiscard]] std::optional<Observation> observe(int pid, const ProcFs& proc = ProcFs::system());

[[nodiscard]] Verdict judge(const Record& record, const std::optional<Observation>& observation, int engine_pid,
                            bool engine_alive, bool refresh_in_flight);

// Judges one record of a dead engine's ledger and ends the agent when it runs unattended.
boost::asio::awaitable<Verdict> end(Record record, std::uint64_t engine_start, int engine_pid,
                                    SweepSettings settings = {});

// One pass over <root>/agent-processes: (record pid, verdict) for every record of every dead engine.
boost::asio::awaitable<std::vector<std::pair<int, Verdict>>> sweep(std::filesystem::path root,
                                                                   SweepSettings settings = {});

// Runs `sweep` once on a thread and runtime of its own.
void sweep_in_background(const std::filesystem::path& root);

}  // namespace quarn::agentproc::registry
