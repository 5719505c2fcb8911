// MCP servers and Claude Code, both ways.
//
// Outgoing: the run's own server and its extra servers become the document
// given to "--mcp-config"; a document that carries the engine's token travels
// in a private file, never on the command line.
//
//   if (auto doc = claude::mcp_config_document(req.mcp, req.extra_mcp)) {
//     if (doc->carries_token) { auto file = claude::write_private_mcp_config(doc->text); ... }
//   }
//
// Incoming: `configured_mcp_servers` reads the person's own Claude Code
// configuration (user file, settings, project files, plugins, the managed
// folder) and lists the stdio servers Claude Code would start in a folder.
// It never fails: what cannot be read is skipped.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.h"
#include "harness/harness_error.h"
#include "harness/scratch.h"
#include "proto/agent.h"

namespace quarn::claude {

// The machine-wide managed configuration folder Claude Code reads.
inline constexpr std::string_view kManagedConfigDir = "/Library/Application Support/ClaudeCode";

[[nodiscard]] bool carries_token(const proto::McpServer& server);

struct McpDocument {
  std::string text;
  bool carries_token = false;
};

// Extra servers first, then the run's own; a repeated name keeps the first
// place and takes the later value. None without any server.
[[nodiscard]] std::optional<McpDocument> mcp_config_document(const std::optional<proto::McpServer>& mcp,
                                                             const std::vector<proto::McpServer>& extra);

// The document without the token-carrying servers, and how many were left out.
struct McpFallback {
  std::optional<McpDocument> document;
  size_t left_out = 0;
};
[[nodiscard]] McpFallback mcp_config_fallback(const std::optional<proto::McpServer>& mcp,
                                              const std::vector<proto::McpServer>& extra);

// "mcp.json" (0600, created new) in a fresh private scratch folder, which
// removes the file when dropped.
struct PrivateMcpFile {
  harness::scratch::ScratchDir dir;
  std::filesystem::path path;
};
[[nodiscard]] std::expected<PrivateMcpFile, harness::IoError> write_private_mcp_config(std::string_view document);

struct ConfiguredMcpServer {
  std::string command;
  std::vector<std::string> args;
  friend bool operator==(const ConfiguredMcpServer&, const ConfiguredMcpServer&) = default;
};

using VarLookup = std::function<std::optional<std::string>(std::string_view)>;

// "${NAME}" and "${NAME:-default}" references, no nesting, no escapes.
[[nodiscard]] std::string expand_vars(std::string_view text, const VarLookup& lookup);

// The file's JSON, or none (missing silently; unreadable, too large or
// malformed logged at debug level).
[[nodiscard]] std::optional<json::Value> read_config_json(const std::filesystem::path& path, uint64_t limit);

[[nodiscard]] std::vector<ConfiguredMcpServer> configured_mcp_servers(
    const std::map<std::string, std::string>& env, const std::filesystem::path& dir,
    const std::filesystem::path& managed_dir = std::filesystem::path(kManagedConfigDir));

}  // namespace quarn::claude
