// Method access tables: which calls a caller other than the person's own
// local client may make. Pure functions; names compare whole, byte for byte.
//
//   local_only(m)              answered only over this device's local IPC
//   agent_allowed(m)           open to agents
//   peer_refused(m, params)    another device may not ask this of this one
//   app_forward_only(m, params) only the person's own client may forward it
#pragma once

#include <span>
#include <string_view>

#include "base/json/value.h"

namespace quarn::rpc {

[[nodiscard]] bool local_only(std::string_view method);
[[nodiscard]] bool agent_allowed(std::string_view method);
// local_only, or InstallPlugin whose params hold a non-null "path".
[[nodiscard]] bool peer_refused(std::string_view method, const json::Value& params);
// StagePluginPackage, ReviewPlugin, InstallPlugin with a non-null "upload",
// and DecidePlugin unless "allow" is exactly false.
[[nodiscard]] bool app_forward_only(std::string_view method, const json::Value& params);

// The two lists, sorted, for inspection.
[[nodiscard]] std::span<const std::string_view> local_only_methods();
[[nodiscard]] std::span<const std::string_view> agent_methods();

}  // namespace quarn::rpc
