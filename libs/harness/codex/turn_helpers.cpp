#include "harness/codex/turn_helpers.h"

#include "base/text.h"

namespace quarn::harness::codex {

std::string turn_failure_text(std::optional<std::string> message) {
  if (message) return std::move(*message);
  return "Codex turn failed";
}

std::optional<std::string> plan_text_block(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string block(base::trim_end(*text));
  block += "\n\n";
  return block;
}

ClientIdPosition pending_client_id_position(std::optional<std::string_view> id, const std::deque<std::string>& queue) {
  if (!id || queue.empty()) return {};
  for (std::size_t i = 0; i < queue.size(); ++i) {
    if (queue[i] == *id) return {true, i};
  }
  return {false, queue.size()};
}

}  // namespace quarn::harness::codex
