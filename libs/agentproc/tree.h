// Process trees of agents: finding what an agent started and ending it all
// without ever signalling a recycled pid.
//
//   auto known = co_await collect_tree(handle, child.pid());   // before any signal
//   co_await terminate_child(grace, child);                    // the child, its group, the ledger
//   co_await kill_descendants(grace, known);                   // SIGTERM, grace, SIGKILL
//
// Descendants are found by parent links. A recorded process is signalled
// only while the kernel reports the same start time for its pid; one that
// leads its own group is signalled as the whole group. Nothing here fails or
// reports; waits run on the runtime's clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agentproc/proc_table.h"
#include "rt/process.h"
#include "rt/runtime.h"

namespace quarn::agentproc {

// A process recorded for ending later.
struct Tracked {
  int pid = 0;
  std::optional<std::uint64_t> start;
  friend bool operator==(const Tracked&, const Tracked&) = default;
};

// The pids below `root` in `table`, in discovery order (never 0 or 1).
[[nodiscard]] std::vector<int> tree_of(int root, const std::vector<ProcEntry>& table);

// The table from `ps -A -o pid=,ppid=,pgid=` (empty, with a warning, when ps can't run).
[[nodiscard]] std::vector<ProcEntry> ps_table(const ProcFs& proc = ProcFs::system());

// The descendants of `root` (the table read on the blocking pool; ps when it is empty).
boost::asio::awaitable<std::vector<Tracked>> collect_tree(rt::Handle handle, int root,
                                                          const ProcFs* proc = nullptr);
// The same, synchronously.
[[nodiscard]] std::vector<Tracked> collect_tree_now(int root, const ProcFs& proc = ProcFs::system());

// Appends each entry of `more` that `list` doesn't hold yet.
void merge_tracked(std::vector<Tracked>& list, const std::vector<Tracked>& more);

// Whether the recorded process still runs as itself.
[[nodiscard]] bool is_live(const Tracked& t, const ProcFs& proc = ProcFs::system());

// SIGTERM to each live entry (its group when it leads one), checks every
// `poll` until none is live or `grace` passed, then SIGKILL to those still live.
boost::asio::awaitable<void> kill_descendants(std::chrono::milliseconds grace, std::vector<Tracked> list,
                                              std::chrono::milliseconds poll = std::chrono::milliseconds(20));

// Ends and reaps one child (its whole group when it leads one) and forgets it in the ledger.
boost::asio::awaitable<void> terminate_child(std::chrono::milliseconds grace, rt::Child& child);

// Snapshot, terminate_child, then kill_descendants of the merged list.
boost::asio::awaitable<void> stop_agent(rt::Handle handle, std::vector<Tracked> known, std::chrono::milliseconds grace,
                                        rt::Child& child);

}  // namespace quarn::agentproc
