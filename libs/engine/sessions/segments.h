// Helpers of the run driver for streaming a turn into a chat's transcript
// one segment (assistant entry) at a time: the commit cadence, writing and
// closing a segment, its plain text, subagent spawns, tool image ids, the
// agent program's identity, the prompt of a Cursor agent whose session never
// started and the grace after a wake from sleep.
//
//   auto due = next_commit(last_commit);                 // at most every 120 ms
//   sync_segment(doc, writer, entry_id, device_id, created_at, parts);
//   finish_segment(doc, std::move(writer), entry_id, device_id, created_at, parts,
//                  doc::MessageStatus::Complete);
//
// Stateless; the caller owns the segment and uses it from one task.
// binary_identity touches the file system (call it on a blocking thread).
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
#include "doc/segment_writer.h"
#include "engine/core/monotonic_clock.h"
#include "harness/harness.h"

namespace quarn::doc {
class SessionDoc;
}

namespace quarn::engine::sessions {

inline constexpr std::chrono::milliseconds kCommitEvery{120};
inline constexpr std::chrono::milliseconds kDefaultWakeGrace{15'000};

// Now without a previous commit; else the previous + 120 ms, or now when that
// has passed.
[[nodiscard]] core::MonotonicClock::TimePoint next_commit(
    std::optional<core::MonotonicClock::TimePoint> previous,
    core::MonotonicClock& clock = core::steady_monotonic_clock());

// Writes the sanitised parts, creating the entry on first use. No parts:
// nothing is written and the writer slot is left alone. A failed creation
// leaves the slot empty; the writer stays in the slot after a failed sync.
[[nodiscard]] std::expected<void, doc::DocError> sync_segment(const doc::SessionDoc& doc,
                                                              std::optional<doc::SegmentWriter>& writer,
                                                              std::string_view entry_id, std::string_view device_id,
                                                              std::int64_t created_at,
                                                              const std::vector<doc::MessagePart>& parts);

// Closes the segment with `status` (creating its entry when it never synced;
// nothing at all without writer and parts).
[[nodiscard]] std::expected<void, doc::DocError> finish_segment(const doc::SessionDoc& doc,
                                                                std::optional<doc::SegmentWriter> writer,
                                                                std::string_view entry_id, std::string_view device_id,
                                                                std::int64_t created_at,
                                                                const std::vector<doc::MessagePart>& parts,
                                                                doc::MessageStatus status);

// The texts of the text parts joined with "\n".
[[nodiscard]] std::string folded_text(const std::vector<doc::MessagePart>& parts);

// The tool call `tool_call_id` started a subagent: a tool part of `parts`
// with that id whose tool is "Agent" (or "Agent: …"), else the transcript.
[[nodiscard]] bool is_chat_spawn(std::string_view tool_call_id, const std::vector<doc::MessagePart>& parts,
                                 const doc::SessionDoc& doc);

// "tool-" + 16 hex digits of SHA-256(id) + "-" + SHA-256(image) in hex: 86
// characters, the same for the same image under the same id.
[[nodiscard]] std::string tool_image_id(std::string_view id, std::span<const std::uint8_t> image);

// "<canonical path>:<mtime seconds>.<9-digit nanoseconds>:<size>" of the
// harness's program; none when it has no path or the file cannot be read.
[[nodiscard]] std::optional<std::string> binary_identity(const harness::Harness& harness);

// The prompt for a Cursor agent whose session never started: the prompt as
// the agent receives it, or, when earlier user messages are still unknown to
// the agent, {"previousUserMessages":[…],"currentUserMessage":…}.
[[nodiscard]] std::expected<std::string, doc::DocError> cursor_unstarted_history(const doc::SessionDoc& doc,
                                                                                 std::string_view entry_id,
                                                                                 std::string_view prompt,
                                                                                 bool resumed);

// MIRRAVEL_LIGHT_WAKE_GRACE_MS in milliseconds (an optional "+" and digits
// only, within 64 bits), else 15 s.
[[nodiscard]] std::chrono::milliseconds wake_grace();
// The same rule over a given value (none: the variable is not set).
[[nodiscard]] std::chrono::milliseconds wake_grace_from(std::optional<std::string_view> value);

}  // namespace quarn::engine::sessions
