#include "adapters/codex/normalize.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include "adapters/codex/internal/read.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "base/utf8.h"
#include "proto/agent.h"

namespace quarn::codex::normalize {

using namespace internal;
using proto::AgentEvent;
using proto::ToolCall;

namespace {

std::optional<std::int64_t> window_reset(const json::Value& limits, std::string_view key) {
  const auto* w = member(limits, key);
  if (!w) return std::nullopt;
  const auto* used = member(*w, "usedPercent");
  if (!used || !used->is_number()) return std::nullopt;
  boost::system::error_code ec;
  const double pct = used->to_number<double>(ec);
  if (ec || !(pct >= 100.0)) return std::nullopt;
  return i64_of(member(*w, "resetsAt"));
}

std::string duration_text(std::int64_t remaining) {
  const auto clamped = static_cast<unsigned __int128>(std::max<std::int64_t>(remaining, 0));
  const auto seconds = static_cast<std::uint64_t>(clamped + 59);
  const std::uint64_t hours = (seconds / 3600) % 24;
  if (remaining > 86340) {
    const std::uint64_t days = seconds / 86400;
    return hours > 0 ? std::to_string(days) + "d " + std::to_string(hours) + "h" : std::to_string(days) + "d";
  }
  const std::uint64_t minutes = (seconds / 60) % 60;
  if (hours > 0 && minutes > 0) return std::to_string(hours) + "h " + std::to_string(minutes) + "m";
  if (hours > 0) return std::to_string(hours) + "h";
  if (minutes > 0) return std::to_string(minutes) + "m";
  return "under a minute";
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

AgentEvent ev(auto inner) { return AgentEvent{AgentEvent::Variant(std::move(inner))}; }

std::size_t leading_newlines(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] == '\n') ++n;
  return n;
}

std::size_t trailing_newlines(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && s[s.size() - 1 - n] == '\n') ++n;
  return n;
}

bool either(std::string_view type, std::string_view camel, std::string_view snake) {
  return type == camel || type == snake;
}

std::string collab_tool_name(std::string_view tool) {
  if (either(tool, "spawnAgent", "spawn_agent")) return "Agent";
  if (tool == "wait") return "Wait for agents";
  if (either(tool, "sendInput", "send_input")) return "Send agent message";
  if (either(tool, "closeAgent", "close_agent")) return "Close agent";
  if (either(tool, "resumeAgent", "resume_agent")) return "Resume agent";
  return "Agent control: " + std::string(tool);
}

std::string activity_name(std::string_view path) {
  std::string_view last;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                    : slash - start);
    if (!seg.empty()) last = seg;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return last.empty() ? std::string("Agent") : "Agent: " + std::string(last);
}

// The last component of a path, as the standard library of paths names it:
// trailing separators ignored, none for "/", "." or "..".
std::string image_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || !base::is_valid_utf8(last)) return "generated.png";
  return std::string(last);
}

Events image_events(bool completed, const std::string& id, const json::Value& item) {
  ToolCall call{ToolCall::Unknown{"Generate image", std::nullopt}};
  if (!completed) return {ev(AgentEvent::ToolCall{id, std::move(call)})};
  const std::string path = any_text(member2(item, "savedPath", "saved_path")).value_or("");
  const std::string status = text_or_empty(item, "status");
  std::optional<std::string> failure;
  const auto* f = member(item, "failure");
  if (f && !f->is_null()) {
    const std::string type = text_or_empty(*f, "type");
    failure = (type == "usage_limit_exceeded" || type == "usageLimitExceeded")
                  ? "Image generation usage limit exceeded"
                  : "Image generation failed";
  } else if (status == "failed" || status == "canceled" || status == "cancelled") {
    failure = "Image generation failed";
  } else if (base::trim(path).empty()) {
    failure = "Image generation completed without a saved file";
  }
  Events out;
  out.push_back(ev(AgentEvent::ToolCall{id, std::move(call)}));
  AgentEvent::ToolResult result;
  result.id = id;
  result.is_error = failure.has_value();
  out.push_back(ev(std::move(result)));
  if (failure) {
    out.push_back(ev(AgentEvent::Error{*failure}));
  } else {
    out.push_back(ev(AgentEvent::GeneratedImage{id + ":image", path, image_name(path), ""}));
  }
  return out;
}

}  // namespace

// ----- errors --------------------------------------------------------------

std::string error_message(const json::Value& err, const RateLimits& limits, std::int64_t now) {
  std::optional<std::string> message;
  std::optional<std::string> details;
  if (err.is_object()) {
    message = text(err, "message");
    if (auto d = any_text(member(err, "additionalDetails"))) {
      const auto trimmed = base::trim(*d);
      if (!trimmed.empty()) details = std::string(trimmed);
    }
  }
  std::string kind;
  std::optional<std::uint64_t> status;
  if (const auto* info = member(err, "codexErrorInfo")) {
    if (info->is_string()) {
      kind = info->get_string();
    } else if (info->is_object() && !info->get_object().empty()) {
      const auto& first = *info->get_object().begin();
      kind = first.key();
      status = u64_of(member(first.value(), "httpStatusCode"));
    }
  }
  if (status == 401u || kind == "unauthorized") return std::string(kCredentialsRejected);
  std::optional<std::string_view> label;
  if (kind == "usageLimitExceeded") {
    label = "Codex usage limit reached";
  } else if (kind == "rateLimitExceeded" || status == 429u) {
    label = "Codex rate limit reached";
  }
  std::string body = details ? *details : message ? *message : json::write(err);
  if (!label) return body;
  std::optional<std::int64_t> reset;
  if (limits && limits->is_object()) {
    const auto primary = window_reset(*limits, "primary");
    const auto secondary = window_reset(*limits, "secondary");
    if (primary && secondary) {
      reset = std::max(*primary, *secondary);
    } else {
      reset = primary ? primary : secondary;
    }
  }
  if (!reset) return body.empty() ? std::string(*label) + "." : std::string(*label) + ". " + body;
  return std::string(*label) + " \xe2\x80\x94 it resets in " + duration_text(saturating_sub(*reset, now)) + ".";
}

ErrorNotice error_notice(const json::Value& params, const RateLimits& limits, std::int64_t now) {
  ErrorNotice notice;
  const auto* e = member(params, "error");
  if (e && e->is_object()) {
    notice.message = error_message(*e, limits, now);
  } else {
    notice.message = text(params, "message").value_or("Codex error");
  }
  notice.will_retry = bool_of(member(params, "willRetry")).value_or(false);
  return notice;
}

std::optional<std::string> turn_error_message(const json::Value& params, const RateLimits& limits,
                                              std::int64_t now) {
  const auto* turn = member(params, "turn");
  const auto* e = turn ? member(*turn, "error") : nullptr;
  if (!e || e->is_null()) return std::nullopt;
  return error_message(*e, limits, now);
}

SettledTurn settle_turn_error(const json::Value& params, std::optional<std::string> pending, const RateLimits& limits,
                              std::int64_t now) {
  const auto* st = at_pointer(params, "/turn/status");
  const bool failed = st && st->is_string() && st->get_string() == "failed";
  if (auto msg = turn_error_message(params, limits, now)) return {std::move(msg), std::nullopt};
  if (failed) return {pending ? std::move(pending) : std::optional<std::string>("Codex turn failed"), std::nullopt};
  return {std::nullopt, std::move(pending)};
}

void merge_rate_limits(RateLimits& limits, const json::Value& params) {
  const auto* rl = member(params, "rateLimits");
  if (!rl || !rl->is_object()) return;
  if (!limits) limits = json::Object{};
  if (!limits->is_object()) return;
  auto& into = limits->as_object();
  for (const auto& kv : rl->get_object()) {
    if (!kv.value().is_null()) into[kv.key()] = kv.value();
  }
}

std::int64_t unix_now() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

// ----- readers -------------------------------------------------------------

std::string item_id(const json::Value& params) { return text2(params, "itemId", "item_id").value_or(""); }

std::string turn_id(const json::Value& params) {
  const auto* turn = member(params, "turn");
  return turn ? text_or_empty(*turn, "id") : std::string();
}

std::string item_type(const json::Value& item) { return text_or_empty(item, "type"); }

std::optional<std::string> notification_thread_id(std::string_view method, const json::Value& params) {
  if (method == "thread/started") {
    const auto* thread = member(params, "thread");
    return thread ? any_text(member(*thread, "id")) : std::nullopt;
  }
  return any_text(member2(params, "threadId", "thread_id"));
}

std::optional<std::string> delta_text(const json::Value& params) {
  return text_of(member2(params, "delta", "textDelta"));
}

int route_child_notification(std::string_view method) {
  static constexpr std::array<std::string_view, 12> kChild = {
      "error",          "turn/failed",   "item/started",           "turn/started",
      "turn/aborted",   "thread/closed", "item/completed",         "turn/completed",
      "item/agentMessage/delta", "item/reasoning/textDelta", "item/reasoning/summaryTextDelta",
      "item/reasoning/summaryPartAdded"};
  static constexpr std::array<std::string_view, 15> kIgnored = {
      "thread/started",       "item/plan/delta",          "thread/archived",
      "thread/compacted",     "turn/plan/updated",        "turn/diff/updated",
      "thread/unarchived",    "thread/name/updated",      "thread/status/changed",
      "thread/settings/updated", "thread/tokenUsage/updated", "rawResponseItem/completed",
      "item/fileChange/outputDelta", "item/fileChange/patchUpdated", "item/commandExecution/outputDelta"};
  if (std::find(kChild.begin(), kChild.end(), method) != kChild.end()) return 0;
  if (std::find(kIgnored.begin(), kIgnored.end(), method) != kIgnored.end()) return 1;
  return 2;
}

// ----- events ------------------------------------------------------------

Events ReasoningStream::map(std::string_view method, const json::Value& params) {
  const std::string item = item_id(params);
  const bool summary = method != "item/reasoning/textDelta";
  const auto* idx = summary ? member2(params, "summaryIndex", "summary_index")
                            : member2(params, "contentIndex", "content_index");
  std::uint64_t index = 0;
  if (auto i = u64_of(idx)) {
    index = *i;
  } else if (summary && pending_part_ && pending_part_->first == item) {
    index = pending_part_->second;
  }
  if (method == "item/reasoning/summaryPartAdded") {
    pending_part_ = std::pair{item, index};
    return {};
  }
  auto delta = delta_text(params);
  if (!delta) return {};
  Events out;
  Key key{item, summary, index};
  if (last_ && *last_ != key) {
    const std::uint64_t lead = leading_newlines(*delta);
    if (lead + trailing_newlines_ < 2) {
      const std::uint64_t add = 2 - lead - trailing_newlines_;
      out.push_back(ev(AgentEvent::ReasoningDelta{std::string(add, '\n')}));
      trailing_newlines_ += add;
    }
  }
  const std::size_t tail = trailing_newlines(*delta);
  trailing_newlines_ = tail == delta->size() ? trailing_newlines_ + tail : tail;
  out.push_back(ev(AgentEvent::ReasoningDelta{std::move(*delta)}));
  last_ = std::move(key);
  return out;
}

std::optional<AgentEvent> usage_event(const json::Value& params) {
  const auto* usage = member2(params, "tokenUsage", "token_usage");
  if (!usage || !usage->is_object()) return std::nullopt;
  const auto* last = member(*usage, "last");
  if (!last) return std::nullopt;
  AgentEvent::Usage u;
  u.input_tokens = u64_of(member2(*last, "inputTokens", "input_tokens")).value_or(0);
  u.output_tokens = u64_of(member2(*last, "outputTokens", "output_tokens")).value_or(0);
  return ev(u);
}

std::optional<AgentEvent> context_usage_event(const json::Value& params) {
  const auto* usage = member2(params, "tokenUsage", "token_usage");
  if (!usage || !usage->is_object()) return std::nullopt;
  AgentEvent::ContextUsage cu;
  if (const auto* last = member(*usage, "last")) {
    if (auto total = u64_of(member2(*last, "totalTokens", "total_tokens"))) {
      cu.tokens = total;
    } else if (auto in = u64_of(member2(*last, "inputTokens", "input_tokens"))) {
      const std::uint64_t out = u64_of(member2(*last, "outputTokens", "output_tokens")).value_or(0);
      std::uint64_t sum = 0;
      cu.tokens = __builtin_add_overflow(*in, out, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
    }
  }
  if (auto w = u64_of(member2(*usage, "modelContextWindow", "model_context_window")); w && *w != 0) cu.window = w;
  if (!cu.tokens && !cu.window) return std::nullopt;
  return ev(cu);
}

Events plan_update_events(const json::Value& params) {
  const auto* plan = member(params, "plan");
  if (!plan || !plan->is_array()) return {};
  ToolCall::Todo todo;
  for (const auto& entry : plan->get_array()) {
    proto::TodoItem it;
    it.text = any_text(member(entry, "step")).value_or("");
    const std::string st = any_text(member(entry, "status")).value_or("");
    if (st == "done" || st == "complete" || st == "completed") {
      it.done = true;
    } else if (st == "active" || st == "inProgress" || st == "in_progress" || st == "in-progress") {
      it.status = proto::TodoStatus::kInProgress;
    }
    todo.items.push_back(std::move(it));
  }
  return tool_events(true, "acp-plan", ToolCall{std::move(todo)}, false);
}

std::optional<AgentEvent> auto_review_event(const json::Value& params) {
  auto id = text2(params, "targetItemId", "target_item_id");
  const auto* review = member(params, "review");
  if (!id || !review || !review->is_object()) return std::nullopt;
  const std::string st = text_or_empty(*review, "status");
  proto::ToolReview r;
  if (either(st, "inProgress", "in_progress")) {
    r.status = proto::ToolReviewStatus::kReviewing;
  } else if (st == "approved") {
    r.status = proto::ToolReviewStatus::kApproved;
  } else if (st == "denied") {
    r.status = proto::ToolReviewStatus::kDenied;
  } else if (either(st, "timedOut", "timed_out")) {
    r.status = proto::ToolReviewStatus::kTimedOut;
  } else {
    return std::nullopt;
  }
  auto non_blank = [](std::optional<std::string> s) -> std::optional<std::string> {
    if (!s || base::is_blank(*s)) return std::nullopt;
    return s;
  };
  r.risk = non_blank(text2(*review, "riskLevel", "risk_level"));
  r.reason = non_blank(text(*review, "rationale"));
  return ev(AgentEvent::ToolReviewed{std::move(*id), std::move(r)});
}

Events tool_events(bool completed, std::string_view id, ToolCall call, bool error) {
  Events out;
  out.push_back(ev(AgentEvent::ToolCall{std::string(id), std::move(call)}));
  if (completed) {
    AgentEvent::ToolResult r;
    r.id = std::string(id);
    r.is_error = error;
    out.push_back(ev(std::move(r)));
  }
  return out;
}

Events item_events(bool completed, const json::Value& item) {
  const std::string type = item_type(item);
  const std::string id = text_or_empty(item, "id");
  const std::string status = text_or_empty(item, "status");
  if (type == "error") return {ev(AgentEvent::Error{text_or_empty(item, "message")})};
  if (either(type, "todoList", "todo_list")) {
    ToolCall::Todo todo;
    if (const auto* items = member(item, "items"); items && items->is_array()) {
      for (const auto& e : items->get_array()) {
        proto::TodoItem it;
        it.text = text_or_empty(e, "text");
        it.done = bool_of(member2(e, "completed", "done")).value_or(false);
        todo.items.push_back(std::move(it));
      }
    }
    return tool_events(completed, id, ToolCall{std::move(todo)}, false);
  }
  if (either(type, "imageView", "image_view"))
    return tool_events(completed, id, ToolCall{ToolCall::ReadFile{text_or_empty(item, "path")}}, false);
  if (either(type, "webSearch", "web_search"))
    return tool_events(completed, id, ToolCall{ToolCall::WebSearch{text_or_empty(item, "query")}}, false);
  if (either(type, "fileChange", "file_change")) {
    std::vector<std::pair<std::string, std::string>> changes;
    if (const auto* cs = member(item, "changes"); cs && cs->is_array()) {
      for (const auto& c : cs->get_array()) {
        std::string kind = text_or_empty(c, "kind");
        if (kind != "delete" && kind != "update" && kind != "add") kind = "update";
        changes.emplace_back(text_or_empty(c, "path"), std::move(kind));
      }
    }
    ToolCall call{ToolCall::ApplyPatch{}};
    if (changes.size() == 1) {
      auto& [path, kind] = changes.front();
      if (kind == "update") {
        call = ToolCall{ToolCall::EditFile{path, std::nullopt, std::nullopt}};
      } else if (kind == "add") {
        call = ToolCall{ToolCall::WriteFile{path, std::nullopt}};
      } else {
        call = ToolCall{ToolCall::ApplyPatch{path}};
      }
    }
    return tool_events(completed, id, std::move(call), status == "declined" || status == "failed");
  }
  if (either(type, "mcpToolCall", "mcp_tool_call")) {
    if (completed) {
      AgentEvent::ToolResult r;
      r.id = id;
      r.is_error = status == "failed";
      return {ev(std::move(r))};
    }
    std::optional<json::Value> input;
    if (const auto* a = member(item, "arguments"); a && !a->is_null()) input = *a;
    return {ev(AgentEvent::ToolCall{
        id, ToolCall{ToolCall::Mcp{text_or_empty(item, "server"), text_or_empty(item, "tool"), std::move(input)}}})};
  }
  if (either(type, "imageGeneration", "image_generation")) return image_events(completed, id, item);
  if (either(type, "commandExecution", "command_execution")) {
    if (!completed)
      return {ev(AgentEvent::ToolCall{id, ToolCall{ToolCall::Exec{text_or_empty(item, "command")}}})};
    AgentEvent::ToolResult r;
    r.id = id;
    if (auto code = i64_of(member2(item, "exitCode", "exit_code"));
        code && *code >= std::numeric_limits<std::int32_t>::min() && *code <= std::numeric_limits<std::int32_t>::max())
      r.exit_code = static_cast<std::int32_t>(*code);
    r.output = proto::command_output_cap(any_text(member2(item, "aggregatedOutput", "aggregated_output")).value_or(""));
    r.is_error = status == "failed" || (r.exit_code && *r.exit_code != 0);
    return {ev(std::move(r))};
  }
  if (either(type, "subAgentActivity", "sub_agent_activity")) {
    const std::string kind = text_or_empty(item, "kind");
    if (kind != "started" && kind != "spawned") return {};
    const std::string name = activity_name(text2(item, "agentPath", "agent_path").value_or(""));
    return tool_events(completed, id, ToolCall{ToolCall::Unknown{name, item}}, false);
  }
  if (either(type, "collabAgentToolCall", "collab_agent_tool_call")) {
    const std::string name = collab_tool_name(text_or_empty(item, "tool"));
    return tool_events(completed, id, ToolCall{ToolCall::Unknown{name, item}},
                       status == "errored" || status == "failed");
  }
  return {};
}

}  // namespace quarn::codex::normalize
