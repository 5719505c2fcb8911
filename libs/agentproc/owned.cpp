#include "agentproc/owned.h"

#include <signal.h>

#include <algorithm>

#include "agentproc/registry.h"
#include "agentproc/tree.h"
#include "rt/time.h"

namespace quarn::agentproc::owned {

void configure(rt::Command& cmd) {
  cmd.new_process_group = true;
  for (const char* name : kInheritedClaudeVariables) {
    std::erase_if(cmd.env, [&](const auto& kv) { return kv.first == name; });
    if (std::find(cmd.env_remove.begin(), cmd.env_remove.end(), name) == cmd.env_remove.end()) {
      cmd.env_remove.emplace_back(name);
    }
  }
  std::erase_if(cmd.env, [](const auto& kv) { return kv.first == "CLAUDE_CODE_ENTRYPOINT"; });
  cmd.env.emplace_back("CLAUDE_CODE_ENTRYPOINT", "mirravel");
}

Child::Child(rt::Handle handle, rt::Child inner)
    : handle_(std::move(handle)), inner_(std::move(inner)), pid_(inner_.pid()), kill_group_(-pid_), ledger_pid_(pid_) {}

Child::Child(Child&& o) noexcept
    : handle_(o.handle_),
      inner_(std::move(o.inner_)),
      pid_(o.pid_),
      kill_group_(std::exchange(o.kill_group_, std::nullopt)),
      ledger_pid_(std::exchange(o.ledger_pid_, std::nullopt)) {}

Child::~Child() {
  if (auto group = std::exchange(kill_group_, std::nullopt)) ::kill(*group, SIGKILL);
  if (auto pid = std::exchange(ledger_pid_, std::nullopt)) registry::forget(*pid);
}

boost::asio::awaitable<void> Child::shutdown(std::chrono::milliseconds grace, std::chrono::milliseconds poll) {
  std::vector<Tracked> known;
  if (!inner_.exit_status() && kill_group_) merge_tracked(known, co_await collect_tree(handle_, pid_));
  if (auto group = std::exchange(kill_group_, std::nullopt)) {
    ::kill(*group, SIGTERM);
    auto& clock = rt::current_clock();
    const auto deadline = clock.now() + grace;
    for (;;) {
      (void)inner_.try_wait();
      if (::kill(*group, 0) != 0) break;
      if (clock.now() >= deadline) {
        ::kill(*group, SIGKILL);
        break;
      }
      co_await rt::sleep_for(poll);
    }
  }
  co_await terminate_child(grace, inner_);
  co_await kill_descendants(grace, std::move(known));
}

}  // namespace quarn::agentproc::owned
