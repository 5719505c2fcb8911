// Settings read from the environment: the edge service, the engine's IPC port
// and the product sign-in's client identifier.
//
// Each reader looks at the environment on every call and never fails: an
// invalid value gives the default. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/environment.h"

namespace quarn::cli::env {

// The IPC port when `MIRRAVEL_LIGHT_IPC_PORT` is unset or invalid.
inline constexpr std::uint16_t kDefaultIpcPort = 27754;

// The built-in edge service URL and sign-in client identifier (build settings).
[[nodiscard]] std::string builtin_edge_url();
[[nodiscard]] std::string builtin_workos_client_id();

// `MIRRAVEL_LIGHT_EDGE_URL` exactly as set when it is valid UTF-8 and not
// blank, otherwise the built-in edge URL.
[[nodiscard]] std::string edge_url_from_env(const Environment& env = process_environment());

// `MIRRAVEL_LIGHT_IPC_PORT` as a decimal port (one leading "+" and leading
// zeros allowed, nothing else), otherwise 27754.
[[nodiscard]] std::uint16_t ipc_port_from_env(const Environment& env = process_environment());

// `MIRRAVEL_LIGHT_WORKOS_CLIENT_ID` when set and not blank; nothing when set
// but blank. When unset: the built-in identifier, unless the engine was given
// an edge token (then nothing: it doesn't use the product sign-in).
[[nodiscard]] std::optional<std::string> workos_client_id_from_env(
    const std::optional<std::string>& edge_token, const Environment& env = process_environment());

}  // namespace quarn::cli::env
