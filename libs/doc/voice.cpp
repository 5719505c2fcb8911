#include "doc/voice.h"

#include <algorithm>

#include "base/text.h"
#include "doc/session_doc.h"

namespace quarn::doc {

std::string canonical_voice_entry_id(std::string_view voice_session_key, std::string_view item_key) {
  std::string id = "voice:";
  id += std::to_string(voice_session_key.size());
  id += ':';
  id += voice_session_key;
  id += ':';
  id += item_key;
  return id;
}

std::expected<std::optional<std::string>, DocError> commit_voice_transcript(const SessionDoc& doc,
                                                                            const CanonicalVoiceTranscript& t,
                                                                            std::string_view device_id,
                                                                            std::int64_t created_at_ms) {
  auto key_ok = [](std::string_view k) { return !k.empty() && k.size() <= kVoiceKeyMaxBytes; };
  if (t.text.size() > kVoiceTextMaxBytes || !key_ok(t.voice_session_key) || !key_ok(t.item_key)) {
    return std::unexpected(DocError::schema("invalid canonical voice transcript"));
  }
  if (base::is_blank(t.text)) return std::nullopt;

  std::string id = canonical_voice_entry_id(t.voice_session_key, t.item_key);
  auto entries = doc.read_entries();
  if (!entries) return std::unexpected(std::move(entries.error()));
  auto has = [&](std::string_view wanted) {
    return std::any_of(entries->begin(), entries->end(), [&](const auto& e) { return e.id == wanted; });
  };
  if (has(id)) return std::nullopt;
  if (t.native_message_id) {
    if (has(*t.native_message_id)) return std::nullopt;
    return std::unexpected(DocError::schema("voice promotion precedes native message"));
  }

  SessionMessageEntry entry;
  entry.id = id;
  entry.role = t.role;
  entry.parts.push_back(MessagePart::text("t0", t.text));
  entry.created_at = created_at_ms;
  entry.device_id = std::string(device_id);
  entry.status = MessageStatus::Complete;
  if (auto r = doc.push_message(entry); !r) return std::unexpected(std::move(r.error()));
  return id;
}

}  // namespace quarn::doc
