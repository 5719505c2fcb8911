// Plugin requests forwarded to another device that an older engine there
// refused: the refusal is replaced by one hint to update that device.
//
// Safe from any thread.
#pragma once

#include <string_view>

#include "rpc/rpc_error.h"

namespace quarn::rpc::records {

// The text that replaces an older engine's refusal of a plugin request.
inline constexpr std::string_view kRemotePluginsTooOld =
    "That device's Mirravel is too old to approve or install plugins from your other devices. Update Mirravel "
    "there to 0.3.0 or later, or allow it on that device.";

// The error of a forwarded call as the caller should see it: for
// StagePluginPackage, InstallPlugin, ReviewPlugin and DecidePlugin, the
// older engine's refusal becomes `kRemotePluginsTooOld` (logged with the
// device and method); every other error passes unchanged. Never fails.
[[nodiscard]] RpcError translate_remote_error(std::string_view device_id, std::string_view method, RpcError error);

}  // namespace quarn::rpc::records
