// Codex notifications and thread items turned into the system's agent
// events, and Codex failures turned into the sentence the person sees.
//
//   normalize::item_events(true, item)         // e.g. toolCall + toolResult of a command
//   normalize::error_message(err, limits, now) // "Codex rate limit reached — it resets in 1m."
//
// Everything here is a pure function of its arguments; ReasoningStream is
// the only state, one per thread, owned by the caller. Payloads are read
// tolerantly: nothing fails, malformed input gives no event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "proto/agent_event.h"

namespace quarn::codex::normalize {

using Events = std::vector<proto::AgentEvent>;
// The rate-limit snapshot the caller keeps: absent at first.
using RateLimits = std::optional<json::Value>;

// ----- error and rate-limit texts ----------------------------------------

inline constexpr std::string_view kCredentialsRejected =
    "Codex's credentials were rejected. Run codex login (or check the API key for your model provider), then send "
    "again.";

// The person's sentence for a Codex error value (never empty). `now` is the
// current time in Unix seconds, against which a limit's reset is told.
[[nodiscard]] std::string error_message(const json::Value& err, const RateLimits& limits, std::int64_t now);

struct ErrorNotice {
  std::string message;
  bool will_retry = false;
  friend bool operator==(const ErrorNotice&, const ErrorNotice&) = default;
};
// An "error" notification.
[[nodiscard]] ErrorNotice error_notice(const json::Value& params, const RateLimits& limits, std::int64_t now);

// The sentence of "turn"."error" when present and not null.
[[nodiscard]] std::optional<std::string> turn_error_message(const json::Value& params, const RateLimits& limits,
                                                            std::int64_t now);

struct SettledTurn {
  std::optional<std::string> failure;
  std::optional<std::string> pending;  // handed back, still to report
  friend bool operator==(const SettledTurn&, const SettledTurn&) = default;
};
// Decides whether a finished turn failed, given the error noticed during it.
[[nodiscard]] SettledTurn settle_turn_error(const json::Value& params, std::optional<std::string> pending,
                                            const RateLimits& limits, std::int64_t now);

// Shallow merge of params."rateLimits" into the snapshot; null values never erase.
void merge_rate_limits(RateLimits& limits, const json::Value& params);

// The current time in Unix seconds (0 when the clock can't be read).
[[nodiscard]] std::int64_t unix_now();

// ----- small readers --------------------------------------------------------

[[nodiscard]] std::string item_id(const json::Value& params);
[[nodiscard]] std::string turn_id(const json::Value& params);
[[nodiscard]] std::string item_type(const json::Value& item);
// "thread"."id" for "thread/started", else "threadId"/"thread_id"; an empty text stays empty.
[[nodiscard]] std::optional<std::string> notification_thread_id(std::string_view method, const json::Value& params);
// "delta", else "textDelta" when "delta" is missing; absent when empty.
[[nodiscard]] std::optional<std::string> delta_text(const json::Value& params);

// 0: a child thread's method, 1: ignored for child threads, 2: not a child-thread method.
[[nodiscard]] int route_child_notification(std::string_view method);

// ----- events ------------------------------------------------------------

// Reasoning deltas of one thread, with a blank line between sections.
class ReasoningStream {
 public:
  [[nodiscard]] Events map(std::string_view method, const json::Value& params);

 private:
  struct Key {
    std::string item;
    bool summary = false;
    std::uint64_t index = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  std::optional<Key> last_;
  std::optional<std::pair<std::string, std::uint64_t>> pending_part_;
  std::uint64_t trailing_newlines_ = 0;
};

[[nodiscard]] std::optional<proto::AgentEvent> usage_event(const json::Value& params);
[[nodiscard]] std::optional<proto::AgentEvent> context_usage_event(const json::Value& params);
// A "toolCall" and a "toolResult" of a todo call with id "acp-plan".
[[nodiscard]] Events plan_update_events(const json::Value& params);
[[nodiscard]] std::optional<proto::AgentEvent> auto_review_event(const json::Value& params);
[[nodiscard]] Events tool_events(bool completed, std::string_view id, proto::ToolCall call, bool error);
// The events of one thread item (agent and user messages give none).
[[nodiscard]] Events item_events(bool completed, const json::Value& item);

}  // namespace quarn::codex::normalize
