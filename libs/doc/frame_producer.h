// The engine side of transcript frames: which entries form a client's
// window, and which frame brings the client's mirror from the window sent
// last (or from the entries the client says it holds) to the window now.
//
//   auto sel = select_transcript_window({.limit = 50}, transcript);
//   TranscriptFrame f = baseline ? compile_transcript_frame(*baseline, sel.entries, true)
//                                : reset_frame(sel.entries);
//   baseline = std::vector<SharedEntry>(sel.entries.begin(), sel.entries.end());
//
// Pure functions over shared, read-only entries; they take no lock and may
// run on any thread while the document publishes newer entries.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "doc/entry.h"
#include "doc/transcript_delta.h"

namespace quarn::doc {

// The window a client asked for.
struct TranscriptWindowRequest {
  // Only entries after this one.
  std::optional<std::string> after;
  // At most this many entries.
  std::uint64_t limit = UINT64_MAX;
  // Entries left out at the end of the transcript.
  std::uint64_t offset = 0;
};

// The selected window: a view into the transcript passed in (no copies).
struct TranscriptWindowSelection {
  std::span<const SharedEntry> entries;
  std::optional<PendingInput> pending_input;
  std::uint64_t total = 0;
  std::uint64_t start = 0;

  TranscriptWindowInfo info() const { return {total, start, pending_input}; }
};

// (entry id, entry_sum_of) for each entry a client holds, in its order.
using TranscriptBaselineSums = std::vector<std::pair<std::string, std::uint64_t>>;

// Selects the window; the pending input is searched over the whole transcript.
TranscriptWindowSelection select_transcript_window(const TranscriptWindowRequest& request,
                                                   std::span<const SharedEntry> transcript);

// A reset holding a copy of every entry of the window.
TranscriptFrame reset_frame(std::span<const SharedEntry> window);

// The frame from the window sent last to the current one. Growing text goes
// as appends; other single-part changes as patches when `allow_part_patches`;
// anything else as whole entries; a window of 5 or more entries of which at
// least half would go whole becomes a reset.
TranscriptFrame compile_transcript_frame(std::span<const SharedEntry> baseline, std::span<const SharedEntry> current,
                                         bool allow_part_patches);

// The frame for a client that reports only ids and checksums. Never appends
// or patches; a client holding surviving entries in another order gets a reset.
TranscriptFrame compile_baseline_frame(const TranscriptBaselineSums& baseline, std::span<const SharedEntry> current);

// The append that turns `old_entry` into `new_entry`, when only one text or
// reasoning part grew at its end.
std::optional<TextAppend> try_text_append(const SessionMessageEntry& old_entry, const SessionMessageEntry& new_entry);

// The patches that turn `old_entry` into `new_entry`, when only parts changed
// in place (same ids) or were added at the end.
std::optional<std::vector<PartPatch>> try_part_patches(const SessionMessageEntry& old_entry,
                                                       const SessionMessageEntry& new_entry);

}  // namespace quarn::doc
