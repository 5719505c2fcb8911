// The one entry point through which every Codex run reaches its session
// driver: the harness hands over the app server, the event channel, the
// rewritten request, the run's controls and the launch settings, and the
// driver owns them from then on.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "adapters/codex/app_server.h"
#include "harness/harness.h"

namespace quarn::codex {

struct SessionStart {
  AppServer server;
  rt::Sender<harness::EventItem> events;
  proto::RunRequest request;  // its sandbox already rewritten
  harness::RunContext context;
  std::string executable;  // canonical
  std::chrono::milliseconds terminate_delay{2000};
  std::chrono::milliseconds stop_grace{3000};
  bool title = false;
  bool idle = false;
  bool warm = false;  // the app server already went through the handshake
  std::string client_version{base::kProgramVersion};
};

// Drives one run to its end.
boost::asio::awaitable<void> run_session(SessionStart start);

}  // namespace quarn::codex
