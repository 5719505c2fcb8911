// Records kept in the `meta` map of a session document as compact JSON
// texts: the context-window usage and the harnesses' own session ids.
//
//   doc.update_context_usage(1200, 200000).value();
//   doc.context_usage();                       // {tokens 1200, window 200000}
//   doc.set_provider_session("codex", {.session_id = "s1", .cwd = "/w"}).value();
//
// Value types and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/error.h"
#include "base/json/value.h"

namespace quarn::doc {

// How full the agent's context window was at the last report.
struct ContextUsage {
  std::optional<std::uint64_t> tokens;
  std::optional<std::uint64_t> window;
  friend bool operator==(const ContextUsage&, const ContextUsage&) = default;
};

// The session id a harness's own program gave this chat.
struct ProviderSessionMark {
  std::string session_id;
  std::string cwd;
  // Id of the newest transcript entry that session has seen.
  std::optional<std::string> seen;
  friend bool operator==(const ProviderSessionMark&, const ProviderSessionMark&) = default;
};

// {"tokens":T,"window":W}, each a number or null.
std::string context_usage_to_text(const ContextUsage& usage);
json::Value context_usage_to_json(const ContextUsage& usage);
[[nodiscard]] std::expected<ContextUsage, json::DecodeError> context_usage_from_text(std::string_view text);

// The provider sessions map as one JSON object, keys sorted.
std::string provider_sessions_to_text(const std::map<std::string, ProviderSessionMark>& sessions);
[[nodiscard]] std::expected<std::map<std::string, ProviderSessionMark>, json::DecodeError> provider_sessions_from_text(
    std::string_view text);

// The sent-by map: one JSON object, any values, keys sorted.
std::string sent_by_to_text(const std::map<std::string, json::Value>& sent_by);
[[nodiscard]] std::expected<std::map<std::string, json::Value>, json::DecodeError> sent_by_from_text(
    std::string_view text);

// Entries of `sentBy` kept after a write.
inline constexpr std::size_t kSentByLimit = 200;

}  // namespace quarn::doc
