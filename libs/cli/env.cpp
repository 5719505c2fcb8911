#include "cli/env.h"

#include "base/text.h"
#include "base/utf8.h"

#ifndef QUARN_EDGE_URL
#define QUARN_EDGE_URL "https://edge.mirravel-light.com"
#endif
#ifndef QUARN_WORKOS_CLIENT_ID
#define QUARN_WORKOS_CLIENT_ID "client_01HZQ4M8W5D3J6K9N2P7R0T1VX"
#endif

namespace quarn::cli::env {
namespace {

std::optional<std::string> utf8_var(const Environment& env, std::string_view name) {
  auto value = env.get(name);
  if (!value || !base::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

std::string builtin_edge_url() { return QUARN_EDGE_URL; }
std::string builtin_workos_client_id() { return QUARN_WORKOS_CLIENT_ID; }

std::string edge_url_from_env(const Environment& env) {
  auto value = utf8_var(env, "MIRRAVEL_LIGHT_EDGE_URL");
  if (value && !base::is_blank(*value)) return *value;
  return builtin_edge_url();
}

std::uint16_t ipc_port_from_env(const Environment& env) {
  auto value = utf8_var(env, "MIRRAVEL_LIGHT_IPC_PORT");
  if (!value) return kDefaultIpcPort;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return kDefaultIpcPort;
  std::uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultIpcPort;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return kDefaultIpcPort;
  }
  return static_cast<std::uint16_t>(port);
}

std::optional<std::string> workos_client_id_from_env(const std::optional<std::string>& edge_token,
                                                      const Environment& env) {
  if (auto value = utf8_var(env, "MIRRAVEL_LIGHT_WORKOS_CLIENT_ID")) {
    if (base::is_blank(*value)) return std::nullopt;
    return value;
  }
  if (edge_token) return std::nullopt;
  return builtin_workos_client_id();
}

}  // namespace quarn::cli::env
