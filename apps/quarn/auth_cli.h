// The account commands: `status` shows the workspace mode, the account and
// whether an engine runs. Product sign-in (and with it `login` and `logout`)
// is not part of this build: its account is always signed out, and a saved
// session is left unused.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli/error.h"
#include "quarn/engine_config.h"

namespace quarn::app::auth_cli {

enum class WorkspaceScope { local, synced, development };

// The account as the engine's sign-in sees it.
struct AuthState {
  enum class Kind { signed_out, needs_organization, signed_in };
  Kind kind = Kind::signed_out;
  std::string email;
  std::optional<std::string> org_id;
};

struct AccountStatus {
  std::string account;
  std::string mode;
  bool healthy = true;
};

[[nodiscard]] AccountStatus account_status(WorkspaceScope mode, const AuthState& state);

// The mode without asking an engine: development without a sign-in client
// id; "synced" only with product sign-in on, a saved session and no
// keep-chats-local marker; else local.
[[nodiscard]] WorkspaceScope local_mode(const EngineConfig& config, bool sign_in_enabled);

// Prints the status lines; a status needing attention ends the process with 1.
boost::asio::awaitable<cli::CommandResult> status(EngineConfig config);

}  // namespace quarn::app::auth_cli
