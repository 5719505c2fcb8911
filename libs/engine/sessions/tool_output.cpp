#include "engine/sessions/tool_output.h"

#include "doc/tool_output.h"
#include "engine/sessions/run_journal.h"

namespace quarn::engine::sessions {

std::string ToolOutputError::message() const {
  switch (kind) {
    case Kind::kJournal:
      return journal ? journal->message() : "io: unknown error";
    case Kind::kNotCommand:
      return "Only a command's output can be shown in full.";
    case Kind::kNoOutputYet:
      return "This command has no output yet.";
    case Kind::kNotKept:
      return "This command's whole output isn't kept on the device that ran it.";
    case Kind::kBadOffset:
      return "That offset isn't inside the output.";
  }
  return {};
}

namespace tool_output {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string_view journal_chat(std::string_view document_id) {
  const auto at = document_id.find("--sub--");
  return at == std::string_view::npos ? document_id : document_id.substr(0, at);
}

std::expected<ToolOutputChunk, ToolOutputError> read(RunJournal& journal, std::string_view document_id,
                                                     std::string_view tool_call_id, std::uint64_t offset) {
  using Kind = ToolOutputError::Kind;
  auto exchange = journal.tool_exchange(journal_chat(document_id), tool_call_id);
  if (!exchange) return std::unexpected(ToolOutputError::from(std::move(exchange.error())));
  if (!*exchange) return std::unexpected(ToolOutputError::of(Kind::kNotKept));
  const auto* exec = std::get_if<proto::ToolCall::Exec>(&(*exchange)->call.kind);
  if (!exec) return std::unexpected(ToolOutputError::of(Kind::kNotCommand));
  const auto& result = (*exchange)->result;
  if (!result) return std::unexpected(ToolOutputError::of(Kind::kNoOutputYet));

  std::string text;
  std::uint64_t lines = 0;
  bool trimmed = false;
  if (result->output) {
    if (auto end = doc::command_output_end(exec->command, *result->output, 0, kKeptBytes)) {
      text = std::move(end->text);
      lines = end->lines;
      trimmed = end->truncated;
    }
  }
  const std::uint64_t total = text.size();
  if (offset > total) return std::unexpected(ToolOutputError::of(Kind::kBadOffset));
  if (offset > 0 && offset < total && is_continuation(static_cast<unsigned char>(text[offset]))) {
    return std::unexpected(ToolOutputError::of(Kind::kBadOffset));
  }
  std::uint64_t end = std::min(total, offset + kPageBytes);
  while (end < total && is_continuation(static_cast<unsigned char>(text[end]))) --end;
  return ToolOutputChunk{text.substr(offset, end - offset), end, end == total, total, lines, trimmed,
                         result->exit_code};
}

}  // namespace tool_output
}  // namespace quarn::engine::sessions
