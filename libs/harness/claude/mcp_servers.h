// Which of a run's MCP servers Claude Code may get without a private MCP
// configuration file: local-command servers that carry no engine token.
#pragma once

#include <vector>

#include "proto/agent.h"

namespace quarn::harness::claude {

// Copies of the servers without an HTTP part whose env lacks
// "MIRRAVEL_LIGHT_MCP_TOKEN" (even an empty one), in their order.
[[nodiscard]] std::vector<proto::McpServer> servers_without_token(const std::vector<proto::McpServer>& servers);

}  // namespace quarn::harness::claude
