// IPC tokens: the bearer tokens that guard the engine's local RPC endpoint.
//
// The engine makes two tokens at every start of its listener and writes them
// to "ipc-token" (the person's clients) and "ipc-token-agent" (agents'
// clients) in the data directory: 64 lower-case hex digits and a line feed,
// mode 0600, replaced whole through a temporary file and a rename. Clients
// find their candidates through the environment and those files; the
// handshake checks a presented Authorization header with `bearer_matches`.
//
//   auto tokens = rpc::issue_tokens(data_dir);            // at listener start
//   auto candidates = rpc::client_tokens(data_dir);       // in a client
//
// All functions are safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quarn::rpc {

// The engine's two tokens, shared read-only by its listener.
struct IpcTokens {
  std::string app;    // file "ipc-token"
  std::string agent;  // file "ipc-token-agent"
};

// An I/O failure: the error code and the sentence meant for the person.
struct IoError {
  std::error_code code;
  std::string text;
  const std::string& message() const { return text; }
};

inline constexpr std::string_view kAppTokenFile = "ipc-token";
inline constexpr std::string_view kAgentTokenFile = "ipc-token-agent";

// 32 bytes of the system's entropy as 64 lower-case hex digits.
[[nodiscard]] std::expected<std::string, IoError> generate_token();
// Writes "<token>\n" to `path` atomically with mode 0600 (directories made as needed).
[[nodiscard]] std::expected<void, IoError> write_token(const std::filesystem::path& path, std::string_view token);
// A new app token written to "ipc-token" of `data_dir`.
[[nodiscard]] std::expected<std::string, IoError> issue_token(const std::filesystem::path& data_dir);
// Both tokens, the agent's written first.
[[nodiscard]] std::expected<IpcTokens, IoError> issue_tokens(const std::filesystem::path& data_dir);
// The trimmed token of a file; none when missing or blank.
[[nodiscard]] std::expected<std::optional<std::string>, IoError> read_token(const std::filesystem::path& path);

// Candidates of a person's client, in order, without duplicates.
[[nodiscard]] std::vector<std::string> client_tokens(const std::optional<std::filesystem::path>& data_dir);
// At most one candidate for an agent's client.
[[nodiscard]] std::vector<std::string> agent_client_tokens(const std::optional<std::filesystem::path>& data_dir);

// Whether an Authorization value presents `token` ("bearer " in any case,
// the rest trimmed of ASCII white space); the comparison's time depends only
// on the lengths.
[[nodiscard]] bool bearer_matches(std::optional<std::string_view> header, std::string_view token);

}  // namespace quarn::rpc
