// A stand-in engine: attaches the data directory of its first argument,
// starts the agent program of its second argument as an owned child through
// the ledger (passing the third argument on to it), prints "agent <pid>" and
// waits to be killed.
#include <unistd.h>

#include <cstdio>

#include "agentproc/owned.h"
#include "agentproc/registry.h"
#include "rt/runtime.h"

using namespace quarn;

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  auto attachment = agentproc::registry::attach(argv[1]);
  rt::Command cmd{.program = argv[2], .args = {argv[3]}};
  cmd.stdin_mode = rt::Stdio::null;
  cmd.stdout_mode = rt::Stdio::null;
  cmd.stderr_mode = rt::Stdio::null;
  cmd.cwd = argv[1];
  agentproc::owned::configure(cmd);
  auto child = agentproc::registry::spawn(runtime.handle(), cmd);
  if (!child) return 3;
  std::printf("agent %d\n", child->pid());
  std::fflush(stdout);
  for (;;) ::pause();
}
