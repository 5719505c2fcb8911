// Owned agent children: started in a group of their own with a cleaned
// environment, killed with that whole group when dropped, or shut down
// gracefully together with everything they started.
//
//   rt::Command cmd{.program = exe};
//   owned::configure(cmd);                                   // new group, no CLAUDECODE etc.
//   auto started = registry::spawn(handle, cmd);
//   owned::Child child(handle, std::move(*started));
//   ... talk to it through child.inner() ...
//   co_await child.shutdown(5s);                             // or just drop it
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "rt/process.h"
#include "rt/runtime.h"

namespace quarn::agentproc::owned {

// Variables that would make an agent believe it runs inside another Claude Code process.
inline constexpr const char* kInheritedClaudeVariables[] = {
    "CLAUDECODE",
    "CLAUDE_CODE_SESSION_ID",
    "CLAUDE_CODE_CHILD_SESSION",
    "CLAUDE_CODE_SESSION_ATTENDED",
    "CLAUDE_CODE_MESSAGING_SOCKET",
    "CLAUDE_CODE_MESSAGING_TOKEN",
    "CLAUDE_CODE_EXECPATH",
    "CLAUDE_CODE_SSE_PORT",
    "CLAUDE_PID",
    "CLAUDE_EFFORT",
    "CLAUDE_AGENT_SDK_VERSION",
};

// A new process group led by the child, the variables above removed and
// "CLAUDE_CODE_ENTRYPOINT" = "mirravel". Later settings of the caller win.
void configure(rt::Command& cmd);

class Child {
 public:
  // Takes a child just started through registry::spawn. Its group is
  // SIGKILLed and its pid forgotten in the ledger when this is dropped.
  Child(rt::Handle handle, rt::Child inner);
  Child(Child&& o) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  [[nodiscard]] rt::Child& inner() { return inner_; }
  [[nodiscard]] int pid() const { return pid_; }

  // Snapshot of the descendants, SIGTERM to the group polled every `poll` up
  // to `grace` then SIGKILL, terminate_child, then the descendants.
  boost::asio::awaitable<void> shutdown(std::chrono::milliseconds grace,
                                        std::chrono::milliseconds poll = std::chrono::milliseconds(10));

 private:
  rt::Handle handle_;
  rt::Child inner_;
  int pid_;
  std::optional<int> kill_group_;
  std::optional<int> ledger_pid_;
};

}  // namespace quarn::agentproc::owned
