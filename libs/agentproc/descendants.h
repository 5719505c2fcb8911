// Two questions about a running agent's processes: its warm-start priority,
// and whether it runs children it didn't report.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agentproc/proc_table.h"
#include "rt/runtime.h"

namespace quarn::agentproc {

// Puts every thread of `pid` in the background band (SCHED_BATCH) or back to
// normal (SCHED_OTHER). A failure only logs a debug event.
void set_background_priority(int pid, bool on, const ProcFs& proc = ProcFs::system());

// Normal priority for `pid` at once, then for its descendants in a detached task.
void restore_priority(const rt::Handle& handle, std::optional<int> pid);

// A command the agent is expected to run as its child.
struct ExpectedChild {
  std::string program;
  std::vector<std::string> arguments;
};

// "<pid> <name>" for each direct child (and, when the agent leads its group,
// each group member no longer below it) that matches no expected child;
// "(the process table can't be read)" when the table is empty.
[[nodiscard]] std::vector<std::string> unexpected_descendants(int root, const std::vector<ExpectedChild>& expected,
                                                              const ProcFs& proc = ProcFs::system());

}  // namespace quarn::agentproc
