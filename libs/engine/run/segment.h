// The streaming assistant message of a turn in the chat's document, and the
// pacing of its commits.
//
//   std::optional<doc::SegmentWriter> open;   // none until the first commit
//   sync_segment(doc, open, id, device, parts, start_ms);          // as output arrives
//   finish_segment(doc, open, id, device, parts, start_ms, doc::MessageStatus::Complete);
//
// One task at a time per open segment (the turn driver's).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "doc/doc_error.h"
#include "doc/entry.h"
#include "doc/parts.h"
#include "doc/segment_writer.h"
#include "rt/clock.h"

namespace quarn::doc {
class SessionDoc;
}

namespace quarn::engine::run {

// Shortest time between two segment commits of one run.
inline constexpr std::chrono::milliseconds kCommitSpacing{120};

// Writes the current parts into the message's segment, opening it on first use.
[[nodiscard]] std::expected<void, doc::DocError> sync_segment(const doc::SessionDoc& doc,
                                                              std::optional<doc::SegmentWriter>& open,
                                                              std::string_view message_id, std::string_view sender,
                                                              std::span<const doc::MessagePart> parts,
                                                              std::int64_t start_ms);
// Writes the final segment with its status and closes it (opening it first
// when nothing was committed yet).
[[nodiscard]] std::expected<void, doc::DocError> finish_segment(const doc::SessionDoc& doc,
                                                                std::optional<doc::SegmentWriter>& open,
                                                                std::string_view message_id, std::string_view sender,
                                                                std::span<const doc::MessagePart> parts,
                                                                std::int64_t start_ms, doc::MessageStatus status);

// When the next commit may happen: 120 ms after the last one, or now when
// that lies in the past or there was none.
[[nodiscard]] rt::Clock::TimePoint next_commit(std::optional<rt::Clock::TimePoint> last, rt::Clock::TimePoint now);

// The texts of the text parts joined with newlines.
[[nodiscard]] std::string folded_text(std::span<const doc::MessagePart> parts);

}  // namespace quarn::engine::run
