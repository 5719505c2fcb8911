// Committing a finished voice utterance into a chat's transcript, once.
//
// The entry id is derived from the utterance's keys, so committing the same
// utterance twice writes it once; an utterance already sent to the agent as a
// native chat message (a promotion) is not written again.
//
//   auto id = commit_voice_transcript(doc, utterance, device_id, now_ms);
//   // id: the written entry's id, or absent when nothing was written
//
// Takes no lock: the caller holds the chat document's lock across the call so
// that the duplicate check and the write are atomic.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "doc/doc_error.h"
#include "doc/entry.h"

namespace quarn::doc {

class SessionDoc;

inline constexpr std::size_t kVoiceKeyMaxBytes = 256;
inline constexpr std::size_t kVoiceTextMaxBytes = 32768;

// One finished utterance of a voice conversation.
struct CanonicalVoiceTranscript {
  // Key of the conversation (1 to 256 bytes).
  std::string voice_session_key;
  // Key of the utterance within it (1 to 256 bytes).
  std::string item_key;
  // The words (at most 32768 bytes).
  std::string text;
  // The chat message this utterance was promoted to, if it was.
  std::optional<std::string> native_message_id;
  MessageRole role = MessageRole::User;
};

// "voice:" + byte length of the session key + ":" + session key + ":" + item key.
std::string canonical_voice_entry_id(std::string_view voice_session_key, std::string_view item_key);

// Writes the utterance as a complete entry with one Text part "t0"; absent when
// the text is blank or the utterance (or its native message) is already there.
[[nodiscard]] std::expected<std::optional<std::string>, DocError> commit_voice_transcript(
    const SessionDoc& doc, const CanonicalVoiceTranscript& transcript, std::string_view device_id,
    std::int64_t created_at_ms);

}  // namespace quarn::doc
