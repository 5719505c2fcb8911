#include "engine/sessions/self_scheduled.h"

#include <algorithm>
#include <cmath>

#include "base/unicode.h"
#include "base/utf8.h"

namespace quarn::engine::sessions {

namespace {

constexpr double kMinDelaySeconds = 60;
constexpr double kMaxDelaySeconds = 3600;
constexpr auto kWakeupSlack = std::chrono::seconds(60);

bool joins_token(char32_t c) { return c == U'-' || c == U'_' || base::is_alphanumeric(c); }

}  // namespace

std::optional<std::size_t> find_whole_token(std::string_view text, std::string_view token) {
  if (token.empty()) return std::nullopt;
  for (std::size_t pos = text.find(token); pos != std::string_view::npos; pos = text.find(token, pos + 1)) {
    bool whole = true;
    if (pos > 0) {
      std::size_t start = pos - 1;
      while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
      std::size_t at = start;
      if (joins_token(base::decode_utf8(text, at))) whole = false;
    }
    const std::size_t after = pos + token.size();
    if (whole && after < text.size()) {
      std::size_t at = after;
      if (joins_token(base::decode_utf8(text, at))) whole = false;
    }
    if (whole) return pos;
  }
  return std::nullopt;
}

void SelfScheduled::observe(const proto::AgentEvent& event, Instant now) {
  if (const auto* call = std::get_if<proto::AgentEvent::ToolCall>(&event.event)) {
    on_call(*call, now);
  } else if (const auto* result = std::get_if<proto::AgentEvent::ToolResult>(&event.event)) {
    on_result(*result);
  }
}

void SelfScheduled::on_call(const proto::AgentEvent::ToolCall& call, Instant now) {
  const auto* unknown = std::get_if<proto::ToolCall::Unknown>(&call.call.kind);
  if (unknown == nullptr) return;
  const auto& input = unknown->input;
  if (unknown->name == "CronCreate") {
    pending_creates_.insert(call.id);
  } else if (unknown->name == "CronDelete") {
    if (!input || !input->is_object()) return;
    const auto* id = input->as_object().if_contains("id");
    if (id == nullptr || !id->is_string()) return;
    pending_deletes_.insert_or_assign(call.id, std::string(id->as_string()));
  } else if (unknown->name == "ScheduleWakeup") {
    Wakeup next = Open{};
    if (input) {
      const json::Object* object = input->if_object();
      const json::Value* stop = object != nullptr ? object->if_contains("stop") : nullptr;
      const json::Value* delay = object != nullptr ? object->if_contains("delaySeconds") : nullptr;
      if (stop != nullptr && stop->is_bool() && stop->as_bool()) {
        next = None{};
      } else if (delay != nullptr && delay->is_number()) {
        const double seconds = delay->to_number<double>();
        if (std::isfinite(seconds)) {
          const double clamped = std::clamp(seconds, kMinDelaySeconds, kMaxDelaySeconds);
          next = At{now + std::chrono::duration_cast<Instant::duration>(std::chrono::duration<double>(clamped))};
        }
      }
    }
    if (pending_wakeup_call_ != call.id) previous_wakeup_ = wakeup_;
    pending_wakeup_call_ = call.id;
    wakeup_ = next;
  }
}

void SelfScheduled::on_result(const proto::AgentEvent::ToolResult& result) {
  if (pending_wakeup_call_ == result.id) {
    if (result.is_error) wakeup_ = previous_wakeup_;
    pending_wakeup_call_.reset();
  }
  if (auto it = pending_creates_.find(result.id); it != pending_creates_.end()) {
    pending_creates_.erase(it);
    if (!result.is_error) created_crons_.push_back(result.output.value_or(""));
  }
  if (auto it = pending_deletes_.find(result.id); it != pending_deletes_.end()) {
    const std::string job = std::move(it->second);
    pending_deletes_.erase(it);
    if (result.is_error || deleted_crons_.contains(job)) return;
    deleted_crons_.insert(job);
    if (created_crons_.empty()) return;
    auto match = std::ranges::find_if(created_crons_,
                                      [&](const std::string& out) { return find_whole_token(out, job).has_value(); });
    created_crons_.erase(match == created_crons_.end() ? created_crons_.begin() : match);
  }
}

std::optional<std::string_view> SelfScheduled::pending(Instant now) const {
  if (std::holds_alternative<Open>(wakeup_)) return kWakeupPending;
  if (const auto* at = std::get_if<At>(&wakeup_); at != nullptr && now < at->deadline + kWakeupSlack)
    return kWakeupPending;
  if (!created_crons_.empty()) return kCronPending;
  return std::nullopt;
}

}  // namespace quarn::engine::sessions
