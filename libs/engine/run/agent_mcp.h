// The engine's own MCP server entry given to every agent run.
//
// The agent's CLI starts the entry as a child: this engine's executable with
// "mcp-proxy" (an HTTP proxy to the engine's loopback MCP endpoint, with a
// per-run bearer grant) or "mcp" (a stdio server that reaches the engine over
// its IPC port). The entry's environment tells the child which chat and device
// it speaks for.
//
//   AgentMcpWiring wiring(device_id);
//   wiring.set_endpoint(endpoint);              // or set_ipc_port + set_ipc_token_file
//   std::optional<AgentMcp> mcp = wiring.quarn_mcp(chat, side_chats_only, waits_on_background);
//   request.mcp = mcp->server;                  // keep `mcp` alive for the run: its grant
//
// Thread-safety: AgentMcpWiring is safe from any thread; quarn_mcp never waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "proto/agent.h"

namespace quarn::engine::run {

// Who a grant speaks for.
struct McpOrigin {
  std::string chat_id;
  std::string device_id;
  bool side_chats_only = false;
  bool waits_on_background = false;
  friend bool operator==(const McpOrigin&, const McpOrigin&) = default;
};

// A bearer grant of the agent MCP endpoint: the token works while the grant
// lives and is revoked when it is destroyed.
class McpGrant {
 public:
  virtual ~McpGrant() = default;
  virtual const std::string& token() const = 0;
};

// The engine's agent MCP endpoint over HTTP on the loopback interface.
// Safe from any thread.
class AgentMcpEndpoint {
 public:
  virtual ~AgentMcpEndpoint() = default;
  virtual std::uint16_t port() const = 0;
  // A new grant for `origin`, or the reason none could be made.
  virtual std::expected<std::unique_ptr<McpGrant>, std::string> grant(const McpOrigin& origin) = 0;
};

// The entry and the grant that keeps its token valid.
struct AgentMcp {
  proto::McpServer server;
  std::shared_ptr<const McpGrant> grant;  // null for the stdio form
};

inline constexpr std::string_view kAgentMcpName = "mirravel";
inline constexpr std::string_view kChatIdEnv = "MIRRAVEL_LIGHT_CHAT_ID";
inline constexpr std::string_view kDeviceIdEnv = "MIRRAVEL_LIGHT_DEVICE_ID";
inline constexpr std::string_view kSideChatsOnlyEnv = "MIRRAVEL_LIGHT_SIDE_CHATS_ONLY";
inline constexpr std::string_view kWaitsOnBackgroundEnv = "MIRRAVEL_LIGHT_WAITS_ON_BACKGROUND";
inline constexpr std::string_view kMcpUrlEnv = "MIRRAVEL_LIGHT_MCP_URL";
inline constexpr std::string_view kMcpTokenEnv = "MIRRAVEL_LIGHT_MCP_TOKEN";
inline constexpr std::string_view kIpcPortEnv = "MIRRAVEL_LIGHT_IPC_PORT";
inline constexpr std::string_view kIpcTokenFileEnv = "MIRRAVEL_LIGHT_IPC_TOKEN_FILE";
inline constexpr std::string_view kOriginEnv = "MIRRAVEL_LIGHT_ORIGIN";

// The installed copy of the engine's executable to use when the running image
// was replaced; answers the path to try (the stale path itself when the
// install kind has no other place).
using InstalledCopy = std::function<std::filesystem::path(const std::filesystem::path& stale)>;
// A versioned install: `root`/current/<file name of the stale path>.
[[nodiscard]] InstalledCopy versioned_install(std::filesystem::path root);

// The executable agents launch as their MCP server, from the running image's
// path as the system reports it (nullopt when it could not be read). A path
// ending in " (deleted)", or one that no longer exists, falls back to the
// installed copy. Blocking (reads file metadata).
[[nodiscard]] std::optional<std::string> agent_mcp_executable_from(const std::optional<std::string>& image_path,
                                                                   const InstalledCopy& installed);
// The same for this process.
[[nodiscard]] std::optional<std::string> agent_mcp_executable(const InstalledCopy& installed);

// The MCP settings the sessions engine keeps, and the entry built from them.
class AgentMcpWiring {
 public:
  // `executable` answers the command agents launch (agent_mcp_executable by default).
  using ExecutableFinder = std::function<std::optional<std::string>()>;
  explicit AgentMcpWiring(std::string device_id, ExecutableFinder executable = {});

  void set_endpoint(std::shared_ptr<AgentMcpEndpoint> endpoint);
  void set_ipc_port(std::uint16_t port);
  void set_ipc_token_file(std::optional<std::filesystem::path> path);

  // The entry for one run or warm start; nullopt when the engine cannot be
  // reached (no executable, or no endpoint and no IPC port).
  [[nodiscard]] std::optional<AgentMcp> quarn_mcp(std::string_view chat_id, bool side_chats_only,
                                                  bool waits_on_background) const;

 private:
  std::string device_id_;
  ExecutableFinder executable_;
  mutable std::mutex endpoint_mu_;
  std::shared_ptr<AgentMcpEndpoint> endpoint_;
  std::atomic<std::uint16_t> ipc_port_{0};
  mutable std::mutex token_file_mu_;
  std::optional<std::filesystem::path> token_file_;
};

}  // namespace quarn::engine::run
