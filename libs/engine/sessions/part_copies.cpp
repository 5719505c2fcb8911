#include "engine/sessions/part_copies.h"

#include "base/text.h"
#include "proto/tool_call.h"

namespace quarn::engine::sessions {

std::string cut_to_chars(std::string_view text, std::size_t n) {
  const std::string_view head = base::first_chars(text, n);
  if (head.size() == text.size()) return std::string(text);
  std::string out(head);
  out += "\u2026";
  return out;
}

std::vector<doc::MessagePart> sanitised_parts(const std::vector<doc::MessagePart>& parts) {
  std::vector<doc::MessagePart> out;
  out.reserve(parts.size());
  for (const doc::MessagePart& part : parts) {
    const auto* tool = part.as<doc::ToolPart>();
    if (tool == nullptr) {
      out.push_back(part);
      continue;
    }
    doc::ToolPart copy = *tool;
    copy.call = proto::sanitize_tool_call(tool->call);
    if (copy.review) {
      if (copy.review->risk) copy.review->risk = cut_to_chars(*copy.review->risk, kReviewRiskChars);
      if (copy.review->reason) copy.review->reason = cut_to_chars(*copy.review->reason, kReviewReasonChars);
    }
    out.push_back(doc::MessagePart{part.id, std::move(copy)});
  }
  return out;
}

}  // namespace quarn::engine::sessions
