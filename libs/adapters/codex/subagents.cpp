#include "adapters/codex/subagents.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "adapters/codex/internal/read.h"
#include "base/json/codec.h"
#include "base/json/writer.h"
#include "base/log/logger.h"
#include "base/text.h"
#include "harness/adapter_helpers.h"
#include "harness/background.h"
#include "adapters/codex/internal/log.h"

namespace quarn::codex {

using namespace internal;
using proto::AgentEvent;
using normalize::Events;

namespace {

using internal::logger;

bool either(std::string_view type, std::string_view camel, std::string_view snake) {
  return type == camel || type == snake;
}

std::uint64_t json_size(const AgentEvent& e) {
  try {
    auto text = json::try_write(json::to_value(e));
    return text ? text->size() : Subagents::kBacklogLimit;
  } catch (...) {
    return Subagents::kBacklogLimit;
  }
}

}  // namespace

bool RecentIds::remember(std::string_view id) {
  if (id.empty()) return true;
  if (contains(id)) return false;
  if (capacity_ == 0) return true;
  if (ids_.size() >= capacity_) ids_.pop_front();
  ids_.emplace_back(id);
  return true;
}

bool RecentIds::contains(std::string_view id) const { return std::find(ids_.begin(), ids_.end(), id) != ids_.end(); }

void TurnRouter::note_started(std::string_view id) {
  if (id.empty() || completed_.contains(id)) return;
  auto old = std::exchange(current_, std::nullopt);
  if (old && *old != id) completed_.remember(*old);
  current_ = std::string(id);
  noted_ = true;
}

void TurnRouter::adopt_started(std::string_view id) {
  if (current_ || id.empty() || completed_.contains(id)) return;
  current_ = std::string(id);
  noted_ = false;
}

void TurnRouter::note_completed(std::string_view id) {
  if (id.empty()) return;
  completed_.remember(id);
  if (current_ && *current_ == id) {
    current_.reset();
    noted_ = false;
  }
}

bool TurnRouter::settles(std::string_view id) const {
  if (id.empty()) return true;
  if (completed_.contains(id)) return false;
  return !current_ || *current_ == id;
}

std::optional<std::string> spawned_thread(const json::Value& item) {
  if (!either(normalize::item_type(item), "collabAgentToolCall", "collab_agent_tool_call")) return std::nullopt;
  const std::string tool = text_or_empty(item, "tool");
  if (!either(tool, "spawnAgent", "spawn_agent")) return std::nullopt;
  const std::string status = text_or_empty(item, "status");
  if (status == "errored" || status == "failed") return std::nullopt;
  const auto* ids = member2(item, "receiverThreadIds", "receiver_thread_ids");
  if (!ids || !ids->is_array() || ids->get_array().size() != 1) return std::nullopt;
  return text_of(&ids->get_array()[0]);
}

Events Subagents::filter_agent_calls(Events events) {
  Events out;
  for (auto& e : events) {
    if (const auto* call = std::get_if<AgentEvent::ToolCall>(&e.event); call && call->call.is_agent_call()) {
      if (!agent_calls_.insert(call->id).second) continue;
    } else if (const auto* result = std::get_if<AgentEvent::ToolResult>(&e.event);
               result && agent_calls_.contains(result->id)) {
      if (!agent_results_.insert(result->id).second) continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

Events Subagents::parent_item(bool completed, const json::Value& item) {
  const std::string type = normalize::item_type(item);
  std::optional<std::string> child;
  if (either(type, "subAgentActivity", "sub_agent_activity")) {
    const auto path = any_text(member(item, "agentPath"));
    if (path == "/root" || path == "/") return {};
    const std::string kind = text_or_empty(item, "kind");
    if (kind != "started" && kind != "spawned") return {};
    child = any_text(member(item, "agentThreadId"));
  } else {
    child = spawned_thread(item);
  }
  if (child && *child == own_) return {};
  Events released;
  std::optional<json::Value> rewritten;
  if (child) {
    const std::string parent = text_or_empty(item, "id");
    if (!child->empty() && !parent.empty() && !bindings_.contains(*child)) bindings_.emplace(*child, parent);
    if (auto bound = bindings_.find(*child); bound != bindings_.end()) {
      if (auto held = backlog_.find(*child); held != backlog_.end()) {
        backlog_bytes_ -= std::min(backlog_bytes_, held->second.bytes);
        for (auto& e : held->second.events) released.push_back(harness::subagent_event(bound->second, std::move(e)));
        backlog_.erase(held);
      }
      rewritten = item;
      rewritten->as_object()["id"] = bound->second;
    }
  }
  Events out = filter_agent_calls(normalize::item_events(completed, rewritten ? *rewritten : item));
  for (auto& e : released) out.push_back(std::move(e));
  return out;
}

Events Subagents::notification(std::string_view thread, std::string_view method, const json::Value& params) {
  auto it = children_.find(thread);
  if (it == children_.end()) it = children_.emplace(std::string(thread), Child{}).first;
  Events events = it->second.route(thread, method, params);
  if (thread.empty() || thread == own_) return {};
  if (auto bound = bindings_.find(thread); bound != bindings_.end()) {
    Events out;
    for (auto& e : events) out.push_back(harness::subagent_event(bound->second, std::move(e)));
    return out;
  }
  for (auto& e : events) {
    const std::uint64_t size = json_size(e);
    std::uint64_t total = 0;
    if (__builtin_add_overflow(backlog_bytes_, size, &total)) total = UINT64_MAX;
    if (total > kBacklogLimit) {
      if (!backlog_warned_) {
        backlog_warned_ = true;
        logger()->warn("Codex unbound child backlog full; dropping excess events");
      }
      continue;
    }
    backlog_bytes_ = total;
    auto& held = backlog_[std::string(thread)];
    held.bytes += size;
    held.events.push_back(std::move(e));
  }
  return {};
}

void Subagents::restore(const json::Value& thread) {
  const auto* turns = member(thread, "turns");
  if (!turns || !turns->is_array()) return;
  for (const auto& turn : turns->get_array()) {
    const auto* items = member(turn, "items");
    if (!items || !items->is_array()) continue;
    for (const auto& item : items->get_array()) {
      const std::string type = normalize::item_type(item);
      if (spawned_thread(item) || either(type, "subAgentActivity", "sub_agent_activity")) {
        (void)parent_item(true, item);
      }
    }
  }
}

Events Subagents::Child::route(std::string_view thread, std::string_view method, const json::Value& params) {
  if (method == "turn/started") {
    const std::string id = normalize::turn_id(params);
    if (!id.empty() && completed_turns.contains(id)) return {};
    if (!turn_ended) return {};
    turn_ended = false;
    return {AgentEvent{AgentEvent::Steered{}}};
  }
  if (method == "item/started" || method == "item/completed") {
    static const json::Value kNull;
    const auto* it = member(params, "item");
    const json::Value& value = it ? *it : kNull;
    const bool completed = method == "item/completed";
    if (completed && !completed_items.remember(text_or_empty(value, "id"))) return {};
    return item(completed, value);
  }
  if (turn_ended) return {};
  if (method == "error") {
    auto notice = normalize::error_notice(params, std::nullopt, normalize::unix_now());
    if (notice.will_retry) {
      logger()->debug("subagent retrying: " + notice.message);
    } else {
      pending_error = std::move(notice.message);
    }
    return {};
  }
  if (method == "turn/completed" || method == "turn/failed" || method == "turn/aborted") {
    if (!completed_turns.remember(normalize::turn_id(params))) return {};
    return turn_end(thread, method, params);
  }
  if (method == "thread/closed") return turn_end(thread, method, params);
  if (method == "item/agentMessage/delta") {
    const std::string id = normalize::item_id(params);
    if (!id.empty() && completed_items.contains(id)) return {};
    streamed.insert(id);
    if (auto text = normalize::delta_text(params)) return {AgentEvent{AgentEvent::TextDelta{std::move(*text)}}};
    return {};
  }
  if (method == "item/reasoning/textDelta" || method == "item/reasoning/summaryTextDelta" ||
      method == "item/reasoning/summaryPartAdded")
    return reasoning.map(method, params);
  return {};
}

Events Subagents::Child::item(bool completed, const json::Value& value) {
  const std::string type = normalize::item_type(value);
  if (either(type, "userMessage", "user_message")) {
    if (!completed) return {};
    std::optional<std::string> text;
    if (auto t = any_text(member(value, "text")); t && !base::is_blank(*t)) {
      text = std::move(t);
    } else if (const auto* content = member(value, "content"); content && content->is_array()) {
      std::string joined;
      bool first = true;
      for (const auto& part : content->get_array()) {
        auto part_text = any_text(member(part, "text"));
        if (!part_text) continue;
        if (!first) joined += "\n\n";
        joined += *part_text;
        first = false;
      }
      if (!base::is_blank(joined)) text = std::move(joined);
    }
    if (!text) return {};
    turn_ended = false;
    return {AgentEvent{AgentEvent::UserMessage{std::move(*text)}}};
  }
  if (turn_ended) return {};
  if (either(type, "agentMessage", "agent_message")) {
    if (!completed) return {};
    Events out;
    const std::string id = text_or_empty(value, "id");
    const bool was_streamed = streamed.erase(id) > 0;
    if (!was_streamed) {
      if (auto body = text(value, "text")) out.push_back(AgentEvent{AgentEvent::TextDelta{std::move(*body)}});
    }
    out.push_back(AgentEvent{AgentEvent::TextDelta{"\n\n"}});
    return out;
  }
  return normalize::item_events(completed, value);
}

Events Subagents::Child::turn_end(std::string_view thread, std::string_view method, const json::Value& params) {
  turn_ended = true;
  streamed.clear();
  auto settled = normalize::settle_turn_error(params, std::exchange(pending_error, std::nullopt), std::nullopt,
                                              normalize::unix_now());
  const auto* st = at_pointer(params, "/turn/status");
  const std::string status = st && st->is_string() ? std::string(st->get_string()) : std::string();
  AgentEvent::Done done;
  if (settled.failure || method == "turn/failed" || status == "failed") {
    done.status = proto::DoneStatus::kErrored;
  } else if (method == "turn/aborted" || status == "interrupted") {
    done.status = proto::DoneStatus::kInterrupted;
  }
  done.error = settled.failure;
  if (method == "turn/failed" && !done.error) done.error = settled.pending;
  done.session_id = std::string(thread);
  Events out;
  if (settled.pending && method != "turn/failed") out.push_back(AgentEvent{AgentEvent::Error{*settled.pending}});
  out.push_back(AgentEvent{std::move(done)});
  return out;
}

}  // namespace quarn::codex
