#include "doc/fold.h"

#include <string>

#include "doc/tool_output.h"

namespace quarn::doc {

namespace {

using proto::AgentEvent;

std::string positional_id(char prefix, const std::vector<MessagePart>& parts) {
  return prefix + std::to_string(parts.size());
}

MessagePart* first_with_id(std::vector<MessagePart>& parts, std::string_view id) {
  for (auto& p : parts) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// Replaces the first part with the same id in place, else appends.
void put_by_id(std::vector<MessagePart>& parts, MessagePart part) {
  if (MessagePart* existing = first_with_id(parts, part.id)) {
    *existing = std::move(part);
  } else {
    parts.push_back(std::move(part));
  }
}

template <class F>
void for_each_tool(std::vector<MessagePart>& parts, std::string_view id, F&& f) {
  for (auto& p : parts) {
    if (p.id != id) continue;
    if (ToolPart* tool = p.as<ToolPart>()) f(*tool);
  }
}

void apply_tool_result(ToolPart& tool, const AgentEvent::ToolResult& r) {
  tool.is_error = r.is_error;
  tool.resolved = true;
  const auto* exec = std::get_if<proto::ToolCall::Exec>(&tool.call.kind);
  tool.exit_code = exec ? r.exit_code : std::nullopt;

  tool.output.reset();
  tool.output_bytes.reset();
  tool.output_lines.reset();
  tool.output_truncated = false;
  if (exec && r.output) {
    if (auto end = command_output_end(exec->command, *r.output, kFoldOutputLines, kFoldOutputBytes)) {
      tool.output = std::move(end->text);
      tool.output_bytes = end->bytes;
      tool.output_truncated = end->truncated;
      if (end->truncated) tool.output_lines = end->lines;
    }
  }

  // The part never keeps the old and new file text.
  tool.diff.reset();
  if (r.diff) {
    tool.diff_stats = std::vector<ToolDiffStat>{diff_stat(*r.diff)};
  } else {
    tool.diff_stats.reset();
  }
  if (!r.preview_paths.empty()) tool.preview_paths = r.preview_paths;
}

// The status a subagent's inner event gives its agent tool part, if any.
std::optional<SubagentStatus> subagent_status_of(const AgentEvent& inner) {
  if (std::holds_alternative<AgentEvent::Steered>(inner.event) ||
      std::holds_alternative<AgentEvent::UserMessage>(inner.event)) {
    return SubagentStatus::Running;
  }
  if (const auto* done = std::get_if<AgentEvent::Done>(&inner.event)) {
    return done->status == proto::DoneStatus::kErrored ? SubagentStatus::Failed : SubagentStatus::Done;
  }
  return std::nullopt;
}

struct Folder {
  std::vector<MessagePart>& parts;

  void operator()(const AgentEvent::SessionStarted&) { parts.clear(); }
  void operator()(const AgentEvent::Steered&) { parts.clear(); }

  void operator()(const AgentEvent::TextDelta& e) {
    if (!parts.empty()) {
      if (TextPart* last = parts.back().as<TextPart>()) {
        last->text.append(e.text);
        return;
      }
    }
    parts.push_back(MessagePart::text(positional_id('t', parts), e.text));
  }

  void operator()(const AgentEvent::ReasoningDelta& e) {
    if (e.text.empty()) return;
    if (!parts.empty()) {
      if (ReasoningPart* last = parts.back().as<ReasoningPart>()) {
        last->text.append(e.text);
        return;
      }
    }
    parts.push_back(MessagePart::reasoning(positional_id('r', parts), e.text));
  }

  void operator()(const AgentEvent::GeneratedImage& e) {
    put_by_id(parts, MessagePart{e.id, ImagePart{e.path, e.name, e.mime_type}});
  }

  void operator()(const AgentEvent::Visual& e) { put_by_id(parts, MessagePart{e.id, VisualPart{e.path, e.title}}); }

  void operator()(const AgentEvent::ToolCall& e) {
    for (auto& p : parts) {
      if (p.id != e.id) continue;
      if (ToolPart* tool = p.as<ToolPart>()) {
        tool->call = e.call;
        return;
      }
    }
    ToolPart tool;
    tool.call = e.call;
    parts.push_back(MessagePart{e.id, std::move(tool)});
  }

  void operator()(const AgentEvent::ToolResult& e) {
    for_each_tool(parts, e.id, [&](ToolPart& tool) { apply_tool_result(tool, e); });
  }

  void operator()(const AgentEvent::ToolReviewed& e) {
    for_each_tool(parts, e.id, [&](ToolPart& tool) { tool.review = e.review; });
  }

  void operator()(const AgentEvent::InputRequested& e) {
    std::string id = "in-" + e.request_id;
    if (first_with_id(parts, id)) return;
    parts.push_back(MessagePart{std::move(id), InputPart{e.request_id, e.questions, false, std::nullopt}});
  }

  void operator()(const AgentEvent::InputResolved& e) {
    for (auto& p : parts) {
      InputPart* input = p.as<InputPart>();
      if (!input || input->request_id != e.request_id) continue;
      input->resolved = true;
      if (e.answers) input->answers = e.answers;
    }
  }

  void operator()(const AgentEvent::Error& e) {
    parts.push_back(MessagePart::error(positional_id('e', parts), e.message));
  }

  void operator()(const AgentEvent::Done& e) {
    if (e.error) parts.push_back(MessagePart::error(positional_id('e', parts), *e.error));
  }

  void operator()(const AgentEvent::Subagent& e) {
    std::optional<SubagentStatus> derived = e.event ? subagent_status_of(*e.event) : std::nullopt;
    for_each_tool(parts, e.parent_tool_use_id, [&](ToolPart& tool) {
      if (!tool.call.is_agent_call()) return;
      if (derived) {
        tool.subagent_status = derived;
      } else if (!tool.subagent_status || *tool.subagent_status == SubagentStatus::Running) {
        tool.subagent_status = SubagentStatus::Running;
      }
    });
  }

  // Events that leave no trace in the parts.
  void operator()(const AgentEvent::AssistantMessageCompleted&) {}
  void operator()(const AgentEvent::ContextUsage&) {}
  void operator()(const AgentEvent::PlanUsage&) {}
  void operator()(const AgentEvent::Usage&) {}
  void operator()(const AgentEvent::AvailableCommands&) {}
  void operator()(const AgentEvent::UserMessage&) {}
};

}  // namespace

void fold_event_into_parts(std::vector<MessagePart>& parts, const proto::AgentEvent& event) {
  std::visit(Folder{parts}, event.event);
}

}  // namespace quarn::doc
