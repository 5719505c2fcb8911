#include "adapters/codex/session.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Awaited calls are bound to a local first: g++ 12 may destroy the temporaries
// of a co_await expression twice.

#include "rt/runtime.h"

namespace quarn::codex {

// Until the full driver lands, a run is brought up to its handshake and then
// ends with one "done" event that says the conversation could not start.
boost::asio::awaitable<void> run_session(SessionStart start) {
  std::optional<std::string> failure;
  if (!start.warm) {
    auto ready = co_await initialize(start.server, rt::Handle::current().clock(), start.client_version);
    if (!ready) failure = co_await failure_description(ready.error(), start.server);
  }
  proto::AgentEvent::Done done;
  done.status = proto::DoneStatus::kErrored;
  done.error = failure ? *failure : std::string("Codex conversations are not available in this build");
  proto::AgentEvent event{std::move(done)};
  auto sending = start.events.send(harness::EventItem(std::move(event)));
  (void)co_await std::move(sending);
  co_await stop_app_server(start.server, start.stop_grace);
}

}  // namespace quarn::codex
