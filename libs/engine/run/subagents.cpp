#include "engine/run/subagents.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "engine/run/run_log.h"
#include "doc/fold.h"
#include "doc/session_doc.h"
#include "engine/sessions/segments.h"

namespace quarn::engine::run {

namespace {

using proto::AgentEvent;


doc::ToolPart* tool_part(std::vector<doc::MessagePart>& parts, const std::string& id) {
  for (doc::MessagePart& p : parts) {
    if (p.id != id) continue;
    if (auto* tool = p.as<doc::ToolPart>()) return tool;
  }
  return nullptr;
}

// The agent's own "Agent" tool (an MCP or unknown tool of that name).
bool agent_tool(const doc::ToolPart& tool) {
  std::string_view name;
  if (const auto* m = std::get_if<proto::ToolCall::Mcp>(&tool.call.kind)) name = m->tool;
  else if (const auto* u = std::get_if<proto::ToolCall::Unknown>(&tool.call.kind)) name = u->name;
  else return false;
  return name == "Agent" || name.starts_with("Agent: ");
}

}  // namespace

bool SubagentTracker::on_envelope(const AgentEvent& envelope, std::vector<doc::MessagePart>& parts, Instant now) {
  const auto& sub = std::get<AgentEvent::Subagent>(envelope.event);
  env_.sessions->publish(env_.chat, envelope);
  last_activity_ = now;
  if (!running_.empty()) env_.sessions->touch_session(env_.chat);
  if (!sub.event) return false;
  const std::string& parent = sub.parent_tool_use_id;
  const AgentEvent& inner = *sub.event;
  const bool reopens = std::holds_alternative<AgentEvent::Steered>(inner.event) ||
                       std::holds_alternative<AgentEvent::UserMessage>(inner.event);
  const bool is_running = running_.contains(parent);
  if (reopens) {
    finished_.erase(parent);
  } else if (finished_.contains(parent) && !is_running) {
    return false;
  }

  const std::string doc_id = sessions::subagent_doc_id(env_.chat, parent);
  const bool parent_present = tool_part(parts, parent) != nullptr;
  const auto* done = std::get_if<AgentEvent::Done>(&inner.event);

  bool open = false;
  if (!is_running && !done && !non_spawns_.contains(parent)) {
    if (sessions::is_chat_spawn(parent, parts, *env_.doc)) open = true;
    else non_spawns_.insert(parent);
  }
  if (parent_present && !is_running) {
    doc::ToolPart* tool = tool_part(parts, parent);
    if (agent_tool(*tool)) tool->subagent_ref = doc_id;
  }
  doc::fold_event_into_parts(parts, envelope);

  if (open && env_.open_doc) {
    auto opened = env_.open_doc(doc_id);
    if (!opened) {
      run_log()->warn(log::event("subagent doc open failed (chip-only)", {{"doc", doc_id}, {"error", opened.error()}}));
    } else {
      running_.emplace(parent, sessions::SubagentSink(std::move(*opened), doc_id));
      env_.sessions->set_running_subagents(env_.chat, static_cast<std::uint32_t>(running_.size()));
      if (!parent_present) (void)env_.doc->update_subagent_chip(parent, doc_id, std::string("running"), std::nullopt);
    }
  }
  if (done) {
    finished_.insert(parent);
    if (!parent_present) {
      const std::string status = done->status == proto::DoneStatus::kErrored ? "failed" : "done";
      (void)env_.doc->update_subagent_chip(parent, std::nullopt, status, std::nullopt);
    }
  }

  auto sink = running_.find(parent);
  if (sink == running_.end()) return true;
  if (const auto* said = std::get_if<AgentEvent::UserMessage>(&inner.event)) {
    sink->second.push_user(env_.device_id, said->text);
    return true;
  }
  doc::fold_event_into_parts(sink->second.parts(), inner);
  sink->second.mark_dirty();
  dirty_.insert(parent);
  if (done) {
    finish(parent, done->status == proto::DoneStatus::kInterrupted ? doc::MessageStatus::Aborted
                                                                  : doc::MessageStatus::Complete);
  }
  return true;
}

void SubagentTracker::finish(const std::string& parent, doc::MessageStatus status) {
  auto it = running_.find(parent);
  if (it == running_.end()) return;
  sessions::SubagentSink sink = std::move(it->second);
  running_.erase(it);
  dirty_.erase(parent);
  env_.sessions->set_running_subagents(env_.chat, static_cast<std::uint32_t>(running_.size()));
  std::optional<std::string> sidecar = std::move(sink).finish(env_.device_id, status);
  if (sidecar && env_.upload_sidecar) env_.upload_sidecar(env_.chat, *sidecar);
}

void SubagentTracker::flush() {
  for (const std::string& parent : dirty_) {
    if (auto it = running_.find(parent); it != running_.end()) it->second.flush(env_.device_id);
  }
  dirty_.clear();
}

void SubagentTracker::finish_all() {
  std::vector<std::string> parents;
  for (const auto& [parent, sink] : running_) parents.push_back(parent);
  for (const std::string& parent : parents) {
    (void)env_.doc->update_subagent_chip(parent, std::nullopt, std::string("failed"), std::nullopt);
    finish(parent, doc::MessageStatus::Aborted);
  }
  env_.sessions->set_running_subagents(env_.chat, 0);
}

}  // namespace quarn::engine::run
