#include "harness/claude/mcp_servers.h"

namespace quarn::harness::claude {

std::vector<proto::McpServer> servers_without_token(const std::vector<proto::McpServer>& servers) {
  std::vector<proto::McpServer> out;
  for (const auto& s : servers) {
    if (!s.http && !s.env.contains("MIRRAVEL_LIGHT_MCP_TOKEN")) out.push_back(s);
  }
  return out;
}

}  // namespace quarn::harness::claude
