#include "adapters/codex/notifications.h"

#include <spdlog/spdlog.h>

#include "adapters/codex/app_server.h"
#include "adapters/codex/internal/read.h"
#include "base/log/logger.h"
#include "base/text.h"
#include "harness/codex/turn_helpers.h"
#include "adapters/codex/internal/log.h"

namespace quarn::codex {

using namespace internal;
using normalize::Events;
using proto::AgentEvent;

namespace {

using internal::logger;

void append(Events& out, Events more) {
  for (auto& e : more) out.push_back(std::move(e));
}

AgentEvent text_delta(std::string text) { return AgentEvent{AgentEvent::TextDelta{std::move(text)}}; }

}  // namespace

NotificationRouter::NotificationRouter(std::string thread_id, SessionHooks hooks)
    : assistant_message_id(new_message_id()),
      thread_id_(std::move(thread_id)),
      hooks_(std::move(hooks)),
      subagents_(thread_id_) {}

Events NotificationRouter::notification(std::string_view method, const json::Value& params, std::int64_t now) {
  if (auto thread = normalize::notification_thread_id(method, params); thread && !thread->empty() && *thread != thread_id_) {
    switch (normalize::route_child_notification(method)) {
      case 0:
        return subagents_.notification(*thread, method, params);
      case 1:
        return {};
      default:
        break;
    }
  }
  if (method == "error") {
    auto notice = normalize::error_notice(params, rate_limits, now);
    if (notice.will_retry) {
      logger()->info("codex retrying: " + notice.message);
      return {};
    }
    if (idle) return {AgentEvent{AgentEvent::Error{std::move(notice.message)}}};
    pending_error = std::move(notice.message);
    return {};
  }
  if (method == "turn/plan/updated") return normalize::plan_update_events(params);
  if (method == "item/agentMessage/delta") {
    streamed_.insert(normalize::item_id(params));
    if (auto text = normalize::delta_text(params)) return {text_delta(std::move(*text))};
    return {};
  }
  if (method == "item/reasoning/textDelta" || method == "item/reasoning/summaryTextDelta" ||
      method == "item/reasoning/summaryPartAdded")
    return reasoning_[thread_id_].map(method, params);
  if (method == "thread/tokenUsage/updated") {
    Events out;
    if (auto context = normalize::context_usage_event(params)) out.push_back(std::move(*context));
    if (auto usage = normalize::usage_event(params)) held_usage_ = std::move(usage);
    return out;
  }
  if (method == "account/rateLimits/updated") {
    normalize::merge_rate_limits(rate_limits, params);
    return {};
  }
  if (method == "item/autoApprovalReview/started" || method == "item/autoApprovalReview/completed") {
    if (auto review = normalize::auto_review_event(params)) return {std::move(*review)};
    return {};
  }
  if (method == "item/commandExecution/outputDelta") return hooks_.command_output ? hooks_.command_output(params) : Events{};
  if (method == "item/started" || method == "item/completed") {
    static const json::Value kNull;
    const auto* found = member(params, "item");
    return item(method == "item/completed", found ? *found : kNull);
  }
  return {};
}

Events NotificationRouter::item(bool completed, const json::Value& value) {
  const std::string type = normalize::item_type(value);
  Events out;
  const bool command = type == "commandExecution" || type == "command_execution";
  if (command && hooks_.command_item) append(out, hooks_.command_item(completed, value));
  if ((type == "userMessage" || type == "user_message") && any_text(member(value, "clientId")) && hooks_.steered)
    append(out, hooks_.steered(value));
  if (completed) {
    if (type == "plan") {
      if (auto text = any_text(member(value, "text")); text && !base::is_blank(*text)) {
        if (auto block = harness::codex::plan_text_block(*text)) out.push_back(text_delta(std::move(*block)));
      }
    } else if (type == "contextCompaction") {
      out.push_back(text_delta("Context compacted."));
    } else if (type == "exitedReviewMode") {
      if (auto review = any_text(member(value, "review"))) out.push_back(text_delta(std::move(*review)));
    }
  }
  if (type == "agentMessage" || type == "agent_message") {
    if (!completed) return out;
    const std::string id = text_or_empty(value, "id");
    if (!streamed_.contains(id)) {
      if (auto body = text(value, "text")) out.push_back(text_delta(std::move(*body)));
    }
    out.push_back(text_delta("\n\n"));
    auto [previous, next] = rotate(assistant_message_id);
    out.push_back(AgentEvent{AgentEvent::AssistantMessageCompleted{std::move(previous)}});
    return out;
  }
  append(out, subagents_.parent_item(completed, value));
  return out;
}

std::optional<AgentEvent> NotificationRouter::end_turn() {
  streamed_.clear();
  return std::exchange(held_usage_, std::nullopt);
}

}  // namespace quarn::codex
