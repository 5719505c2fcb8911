// Transcript frames: how a client's mirror of a window of a chat's
// transcript is kept in step with the engine.
//
// The first frame of a stream is a reset (the whole window); every later
// frame is a delta: whole entries inserted or moved (upserts), text appended
// to a text or reasoning part, single parts replaced or added (patches),
// entries that left the window, and the window's size afterwards. The client
// applies each frame and checks every step; a mismatch is a desync, after
// which the mirror is abandoned and a new stream (starting with a reset) is
// opened.
//
//   std::vector<SessionMessageEntry> mirror;
//   auto frame = frame_from_json(item);                    // reset or delta
//   if (auto r = apply_transcript_frame(mirror, std::move(*frame)); !r)
//     reconnect(r.error().message());                      // "transcript delta desync: ..."
//
// Value types and pure functions; safe from any thread. The caller owns the
// mirror exclusively while a frame is applied.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/json/error.h"
#include "base/json/value.h"
#include "doc/entry.h"
#include "doc/meta.h"
#include "doc/parts.h"

namespace quarn::doc {

// Insert an entry, or replace and reposition it, directly behind `after`
// (first in the window when absent).
struct TranscriptUpsert {
  std::optional<std::string> after;
  SessionMessageEntry entry;
  friend bool operator==(const TranscriptUpsert&, const TranscriptUpsert&) = default;
};

// Text added at the end of a text or reasoning part.
struct TextAppend {
  std::string entry;
  std::string part;
  // Only the added text.
  std::string text;
  // Bytes of the part's whole text after the append.
  std::uint64_t len = 0;
  friend bool operator==(const TextAppend&, const TextAppend&) = default;
};

// One part of an entry replaced (same id at `at`) or added (`at` = part count).
struct PartPatch {
  std::string entry;
  std::uint64_t at = 0;
  MessagePart part;
  // Parts of the entry once all of the frame's patches for it are applied.
  std::uint64_t len = 0;
  friend bool operator==(const PartPatch&, const PartPatch&) = default;
};

// The whole window, replacing the mirror.
struct TranscriptReset {
  std::vector<SessionMessageEntry> entries;
  friend bool operator==(const TranscriptReset&, const TranscriptReset&) = default;
};

// What changed since the previous frame, applied in member order (removals
// first, then upserts, appends, patches, and the count check).
struct TranscriptDelta {
  std::vector<TranscriptUpsert> upsert;
  std::vector<TextAppend> append;
  std::vector<std::string> remove;
  std::vector<PartPatch> parts;
  std::uint64_t count = 0;
  friend bool operator==(const TranscriptDelta&, const TranscriptDelta&) = default;
};

struct TranscriptFrame {
  std::variant<TranscriptReset, TranscriptDelta> v;

  bool is_reset() const { return std::holds_alternative<TranscriptReset>(v); }
  const TranscriptReset* reset() const { return std::get_if<TranscriptReset>(&v); }
  const TranscriptDelta* delta() const { return std::get_if<TranscriptDelta>(&v); }
  friend bool operator==(const TranscriptFrame&, const TranscriptFrame&) = default;
};

// The question the agent waits on.
struct PendingInput {
  std::string request_id;
  std::vector<proto::UserInputQuestion> questions;
  friend bool operator==(const PendingInput&, const PendingInput&) = default;
};

// The window a frame brings the mirror to.
struct TranscriptWindowInfo {
  // Entries in the whole transcript.
  std::uint64_t total = 0;
  // Position of the window's first entry in the whole transcript.
  std::uint64_t start = 0;
  std::optional<PendingInput> pending_input;
  friend bool operator==(const TranscriptWindowInfo&, const TranscriptWindowInfo&) = default;
};

// The mirror no longer matches the engine; displays as
// "transcript delta desync: " and the message.
class TranscriptDesync {
 public:
  explicit TranscriptDesync(std::string detail) : detail_(std::move(detail)) {}
  const std::string& detail() const { return detail_; }
  std::string message() const { return "transcript delta desync: " + detail_; }
  friend bool operator==(const TranscriptDesync&, const TranscriptDesync&) = default;

 private:
  std::string detail_;
};

// --- JSON forms ---
// Reset: {"reset": [...]}. Delta: "upsert", "append", "remove" (always),
// "parts" (only when not empty), "count".
json::Value frame_to_json(const TranscriptFrame& frame);
// Reset form first (any object with "reset"), then the delta form (needs
// "count"; missing lists read as empty); unknown keys are ignored.
[[nodiscard]] std::expected<TranscriptFrame, json::DecodeError> frame_from_json(const json::Value& value);

json::Value upsert_to_json(const TranscriptUpsert& upsert);
json::Value text_append_to_json(const TextAppend& append);
json::Value part_patch_to_json(const PartPatch& patch);
json::Value window_info_to_json(const TranscriptWindowInfo& window);
[[nodiscard]] std::expected<TranscriptWindowInfo, json::DecodeError> window_info_from_json(const json::Value& value);

// Readers of the JSON forms written by entry_to_json and part_to_json.
[[nodiscard]] std::expected<SessionMessageEntry, json::DecodeError> entry_from_json(const json::Value& value);
[[nodiscard]] std::expected<MessagePart, json::DecodeError> part_from_json(const json::Value& value);

// --- client side ---
// Applies a frame to the mirror. On a desync the mirror keeps every change
// made before the failing check.
[[nodiscard]] std::expected<void, TranscriptDesync> apply_transcript_frame(std::vector<SessionMessageEntry>& entries,
                                                                           TranscriptFrame frame);

// --- replay baseline and the stream frame ---
// Text length in bytes per part id, per entry id: for a text part its text,
// for a reasoning part its reasoning, 0 for every other kind.
// JSON: {"entries": {entry id: {part id: length}}}.
struct TranscriptBaseline {
  std::map<std::string, std::map<std::string, std::uint64_t>, std::less<>> entries;
  friend bool operator==(const TranscriptBaseline&, const TranscriptBaseline&) = default;
};
using SharedBaseline = std::shared_ptr<const TranscriptBaseline>;
json::Value baseline_to_json(const TranscriptBaseline& baseline);

// Inserts (part id, text length) for each part; a later part with the same
// id replaces the earlier value.
void index_part_text_lengths(std::span<const MessagePart> parts, std::map<std::string, std::uint64_t>& out);
// The index of a list of entries: one fresh map per entry id (a later entry
// with the same id replaces the earlier one's).
TranscriptBaseline index_entry_text_lengths(std::span<const SharedEntry> entries);

// One frame of a chat's transcript stream: the frame, the chat's context
// usage (written as null when none) and, when set, the replay baseline.
struct DocMessagesDelta {
  TranscriptFrame frame;
  std::optional<ContextUsage> context_usage;
  std::optional<TranscriptBaseline> replay_baseline;
};
json::Value doc_messages_delta_to_json(const DocMessagesDelta& delta);

// (entry id, entry_sum_of) for each entry a client holds, in its order.
using KnownEntries = std::vector<std::pair<std::string, std::uint64_t>>;
// The frame from what a client reports holding (`known`) to the current
// continuation-joined entries: a reset when 5 or more entries and at least
// half of them would be upserted (or the surviving entries stand in another
// order), else the upserts with their positions, the removals and the count.
// `index` is the entries' text length index; the frame itself is built from
// the entries and the client's checksums.
TranscriptFrame doc_messages_delta(const KnownEntries& known, std::span<const SharedEntry> entries,
                                   const TranscriptBaseline& index);

// Checksum of an entry's content: FNV-1a 64 over the canonical encoding of
// its JSON form, so the order keys were written in does not matter.
std::uint64_t entry_sum_of(const SessionMessageEntry& entry);

}  // namespace quarn::doc
