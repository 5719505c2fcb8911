#include "engine/rpc/fork.h"

#include "base/text.h"
#include "base/time.h"
#include "engine/rpc/helpers.h"

namespace quarn::engine::rpc {
namespace {

using qrpc::RpcError;
namespace records = ::quarn::rpc::records;

// The fork entry's id: the same for a repeated fork into the same chat, so
// the repeat finds it already there.
std::string fork_entry_id(std::string_view chat_id) { return "fork-" + std::string(chat_id); }

std::optional<std::size_t> last_complete_answer(const std::vector<doc::SessionMessageEntry>& entries) {
  for (std::size_t i = entries.size(); i > 0; --i) {
    const doc::SessionMessageEntry& e = entries[i - 1];
    if (e.role == doc::MessageRole::Assistant && e.status == doc::MessageStatus::Complete) return i - 1;
  }
  return std::nullopt;
}

// A copied entry: fork markers inside it are emptied, so the side chat does
// not point at chats further back as its own source.
doc::SessionMessageEntry carried_over(const doc::SessionMessageEntry& source) {
  doc::SessionMessageEntry e = source;
  for (doc::MessagePart& part : e.parts) {
    if (auto* fork = part.as<doc::ForkPart>()) *fork = doc::ForkPart{};
  }
  return e;
}

std::expected<void, RpcError> write_transcript(const Services& s, const proto::Chat& source,
                                               const std::string& chat_id) {
  auto source_doc = s.docs->open(source.id);
  if (!source_doc) return std::unexpected(RpcError::plain(source_doc.error().message()));
  auto entries = (*source_doc)->doc()->read_entries();
  if (!entries) return std::unexpected(RpcError::plain(entries.error().message()));
  const auto last = last_complete_answer(*entries);
  if (!last) return std::unexpected(RpcError::plain("Wait for a completed response before starting a side chat"));

  auto target = s.docs->open(chat_id);
  if (!target) return std::unexpected(RpcError::plain(target.error().message()));
  const std::shared_ptr<doc::SessionDoc>& doc = (*target)->doc();
  auto held = doc->read_entries();
  if (!held) return std::unexpected(RpcError::plain(held.error().message()));
  const std::string fork_id = fork_entry_id(chat_id);
  bool forked = false;
  for (const auto& e : *held) forked = forked || e.id == fork_id;
  if (!forked) {
    for (std::size_t i = 0; i <= *last; ++i) {
      if (auto pushed = doc->push_message(carried_over((*entries)[i])); !pushed) {
        return std::unexpected(RpcError::plain(pushed.error().message()));
      }
    }
    doc::SessionMessageEntry entry;
    entry.id = fork_id;
    entry.role = doc::MessageRole::System;
    entry.status = doc::MessageStatus::Complete;
    entry.created_at = base::system_clock().now().unix_millis();
    entry.device_id = s.device_id;
    entry.parts.push_back({fork_id + "-part", doc::ForkPart{source.id, source.title.value_or("New session")}});
    if (auto pushed = doc->push_message(entry); !pushed) return std::unexpected(RpcError::plain(pushed.error().message()));
  }
  if (auto saved = save_doc_snapshot(*s.store, chat_id, *doc, (*target)->loaded_snapshot_len); !saved) {
    return std::unexpected(RpcError::plain(saved.error().message()));
  }
  return {};
}

}  // namespace

std::expected<proto::Chat, RpcError> fork_side_chat(const Services& s, const records::ForkParams& params) {
  std::string source_id = params.source_chat_id;
  if (params.parent_chat_id && !base::trim(*params.parent_chat_id).empty()) source_id = *params.parent_chat_id;
  auto source = s.workspace->chat(source_id);
  if (!source) return std::unexpected(RpcError::plain(source.error().message()));
  if (!*source) return std::unexpected(RpcError::plain("Source chat no longer exists"));
  if ((*source)->device_id != s.device_id) {
    return std::unexpected(RpcError::plain("Fork must be created on the source device"));
  }
  auto existing = s.workspace->chat(params.chat_id);
  if (!existing) return std::unexpected(RpcError::plain(existing.error().message()));
  if (*existing) {
    if ((*existing)->parent_chat_id == source_id) return std::move(**existing);
    return std::unexpected(RpcError::plain("Chat id already exists"));
  }
  if (auto written = write_transcript(s, **source, params.chat_id); !written) {
    return std::unexpected(std::move(written.error()));
  }
  proto::Chat row = **source;
  row.id = params.chat_id;
  row.device_id = s.device_id;
  row.parent_chat_id = source_id;
  row.child_kind = proto::ChildKind::kSide;
  row.created_at = base::system_clock().now();
  row.archived = false;
  row.last_message_preview.reset();
  row.last_message_at.reset();
  row.harness_session_id.reset();
  row.harness_session_cwd.reset();
  row.harness_session_harness.reset();
  row.last_seen_at.reset();
  row.sleep.reset();
  row.room_gen = 2;
  auto imported = s.workspace->change([&](doc::registry::RegistryDoc& d) { return d.upsert_chat(row); });
  if (!imported) return std::unexpected(RpcError::plain("doc: " + imported.error().message()));
  return row;
}

}  // namespace quarn::engine::rpc
