#include "doc/rebuild.h"

#include "base/text.h"
#include "doc/tool_output.h"

namespace quarn::doc {

namespace {

constexpr std::string_view kEpochKey = "epoch";
constexpr std::int64_t kThinEpoch = 2;

DocError from_crdt(const crdt::CrdtError& e) { return DocError::document(e.message()); }

// Moves the bulky data of one tool part out; the payload when anything moved.
std::optional<SidecarPayload> thin_tool_part(std::string_view chat_id, const std::string& part_id, ToolPart& tool) {
  std::optional<std::string> kept_output;
  if (!tool.output_ref) {
    std::optional<std::string> output = std::exchange(tool.output, std::nullopt);
    if (output && !base::is_blank(*output)) {
      tool.output = summarize_tool_output(*output);
      tool.output_bytes = output->size();
      tool.output_ref = output_reference(chat_id, part_id);
      kept_output = std::move(output);
    }
  }
  std::optional<proto::ToolDiff> kept_diff;
  if (tool.diff) {
    kept_diff = std::exchange(tool.diff, std::nullopt);
    tool.diff_stats = std::vector<ToolDiffStat>{diff_stat(*kept_diff)};
    if (!tool.diff_ref) tool.diff_ref = diff_reference(chat_id, part_id);
  }
  if (!kept_output && !kept_diff) return std::nullopt;
  return SidecarPayload{part_id, std::move(kept_output), std::move(kept_diff)};
}

// Carries the metadata a chat needs to go on: the harnesses' own sessions
// (resuming them keeps the agent's memory of the chat), the switch and
// fork-history marks and who sent which message.
std::expected<void, DocError> carry_chat_state(const SessionDoc& source, const SessionDoc& target) {
  crdt::Map meta = target.meta_map();
  if (auto sessions = source.provider_sessions(); !sessions.empty()) {
    if (auto r = meta.insert("providerSessions", crdt::Value(provider_sessions_to_text(sessions))); !r)
      return std::unexpected(from_crdt(r.error()));
  }
  if (source.provider_switched()) {
    if (auto r = meta.insert("providerSwitched", crdt::Value(true)); !r) return std::unexpected(from_crdt(r.error()));
  }
  if (auto fork = source.fork_history_session()) {
    if (auto r = meta.insert("forkHistorySession", crdt::Value(*fork)); !r)
      return std::unexpected(from_crdt(r.error()));
  }
  if (auto sent_by = source.sent_by(); !sent_by.empty()) {
    if (auto r = meta.insert("sentBy", crdt::Value(sent_by_to_text(sent_by))); !r)
      return std::unexpected(from_crdt(r.error()));
  }
  return {};
}

}  // namespace

std::string output_reference(std::string_view chat_id, std::string_view part_id) {
  std::string ref(chat_id);
  ref += '/';
  ref += part_id;
  return ref;
}

std::string diff_reference(std::string_view chat_id, std::string_view part_id) {
  return output_reference(chat_id, part_id) + ".diff";
}

std::expected<ThinDocRebuild, DocError> rebuild_thin_doc(const SessionDoc& source) {
  std::optional<std::string> chat_id = source.chat_id();
  if (!chat_id) return std::unexpected(DocError::schema("source doc has no chatId"));

  auto created = SessionDoc::init(*chat_id);
  if (!created) return std::unexpected(std::move(created.error()));
  ThinDocRebuild out{std::move(*created), {}, 0, 0, 0};
  const SessionDoc& doc = out.doc;

  if (auto r = doc.meta_map().insert(kEpochKey, crdt::Value(kThinEpoch)); !r)
    return std::unexpected(from_crdt(r.error()));

  if (auto usage = source.context_usage()) {
    if (auto r = doc.update_context_usage(usage->tokens, usage->window); !r) return std::unexpected(r.error());
  }

  auto entries = source.read_entries();
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (SessionMessageEntry& entry : *entries) {
    for (MessagePart& part : entry.parts) {
      ToolPart* tool = part.as<ToolPart>();
      if (!tool) continue;
      if (auto payload = thin_tool_part(*chat_id, part.id, *tool)) out.sidecars.push_back(std::move(*payload));
    }
    if (auto r = doc.push_message(entry); !r) return std::unexpected(std::move(r.error()));
    ++out.entry_count;
  }

  for (const SessionCommandEntry& command : source.read_commands()) {
    if (command.status != SessionCommandStatus::Pending) continue;
    if (auto r = doc.queue_command(command); !r) return std::unexpected(std::move(r.error()));
    ++out.command_count;
  }

  // Messages lined up but not sent yet exist only here; without them the
  // rebuilt chat would silently drop what the person queued.
  for (const QueuedMessage& message : source.read_queue()) {
    if (auto r = doc.push_queued(message); !r) return std::unexpected(std::move(r.error()));
    ++out.queued_count;
  }
  if (auto r = carry_chat_state(source, doc); !r) return std::unexpected(std::move(r.error()));

  doc.commit();
  return out;
}

}  // namespace quarn::doc
