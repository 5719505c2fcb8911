#include "engine/run/agent_mcp.h"

#include <unistd.h>

#include <array>
#include <system_error>

#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "base/utf8.h"

namespace quarn::engine::run {

namespace {

const std::shared_ptr<spdlog::logger>& agent_mcp_log() {
  static const auto logger = log::logger("quarn::engine::run");
  return logger;
}

bool metadata_readable(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st);
}

std::optional<std::string> read_self_image() {
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

}  // namespace

InstalledCopy versioned_install(std::filesystem::path root) {
  return [root = std::move(root)](const std::filesystem::path& stale) { return root / "current" / stale.filename(); };
}

std::optional<std::string> agent_mcp_executable_from(const std::optional<std::string>& image_path,
                                                     const InstalledCopy& installed) {
  if (!image_path) return std::nullopt;
  const std::string text = base::from_utf8_lossy(*image_path);
  constexpr std::string_view kDeleted = " (deleted)";
  std::filesystem::path stale;
  if (text.ends_with(kDeleted)) {
    stale = text.substr(0, text.size() - kDeleted.size());
  } else if (metadata_readable(text)) {
    return text;
  } else {
    stale = text;
  }
  const std::filesystem::path copy = installed ? installed(stale) : stale;
  agent_mcp_log()->info(log::event("this engine's image moved; agents launch the installed Mirravel MCP",
                        {{"stale", stale.string()}, {"installed", copy.string()}}));
  if (!metadata_readable(copy)) return std::nullopt;
  return copy.string();
}

std::optional<std::string> agent_mcp_executable(const InstalledCopy& installed) {
  return agent_mcp_executable_from(read_self_image(), installed);
}

AgentMcpWiring::AgentMcpWiring(std::string device_id, ExecutableFinder executable)
    : device_id_(std::move(device_id)), executable_(std::move(executable)) {
  if (!executable_) executable_ = [] { return agent_mcp_executable(InstalledCopy{}); };
}

void AgentMcpWiring::set_endpoint(std::shared_ptr<AgentMcpEndpoint> endpoint) {
  std::lock_guard lock(endpoint_mu_);
  endpoint_ = std::move(endpoint);
}

void AgentMcpWiring::set_ipc_port(std::uint16_t port) { ipc_port_.store(port, std::memory_order_release); }

void AgentMcpWiring::set_ipc_token_file(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(token_file_mu_);
  token_file_ = std::move(path);
}

std::optional<AgentMcp> AgentMcpWiring::quarn_mcp(std::string_view chat_id, bool side_chats_only,
                                                  bool waits_on_background) const {
  const std::optional<std::string> command = executable_();
  if (!command || !base::is_valid_utf8(*command)) return std::nullopt;

  proto::McpServer server;
  server.name = std::string(kAgentMcpName);
  server.command = *command;
  server.env.emplace(kChatIdEnv, chat_id);
  server.env.emplace(kDeviceIdEnv, device_id_);
  // The flags are present only when set; never written as "0".
  if (side_chats_only) server.env.emplace(kSideChatsOnlyEnv, "1");
  if (waits_on_background) server.env.emplace(kWaitsOnBackgroundEnv, "1");

  std::shared_ptr<AgentMcpEndpoint> endpoint;
  {
    std::lock_guard lock(endpoint_mu_);
    endpoint = endpoint_;
  }
  if (endpoint) {
    auto grant = endpoint->grant(McpOrigin{std::string(chat_id), device_id_, side_chats_only, waits_on_background});
    if (grant) {
      std::shared_ptr<const McpGrant> held(std::move(*grant));
      const std::string url = "http://127.0.0.1:" + std::to_string(endpoint->port()) + "/mcp";
      server.args = {"mcp-proxy"};
      server.env.emplace(kMcpUrlEnv, url);
      server.env.emplace(kMcpTokenEnv, held->token());
      server.http = proto::McpHttp{url, {{"Authorization", "Bearer " + held->token()}}};
      return AgentMcp{std::move(server), std::move(held)};
    }
    agent_mcp_log()->warn(log::event("no token for the agent MCP endpoint; using the stdio server", {{"error", grant.error()}}));
  }

  const std::uint16_t port = ipc_port_.load(std::memory_order_acquire);
  if (port == 0) return std::nullopt;
  server.args = {"mcp"};
  server.env.emplace(kIpcPortEnv, std::to_string(port));
  std::optional<std::filesystem::path> token_file;
  {
    std::lock_guard lock(token_file_mu_);
    token_file = token_file_;
  }
  if (token_file && base::is_valid_utf8(token_file->native())) server.env.emplace(kIpcTokenFileEnv, token_file->native());
  return AgentMcp{std::move(server), nullptr};
}

}  // namespace quarn::engine::run
