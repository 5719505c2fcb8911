#include "engine/run/segment.h"

#include "doc/session_doc.h"

namespace quarn::engine::run {

std::expected<void, doc::DocError> sync_segment(const doc::SessionDoc& doc, std::optional<doc::SegmentWriter>& open,
                                                std::string_view message_id, std::string_view sender,
                                                std::span<const doc::MessagePart> parts, std::int64_t start_ms) {
  if (!open) {
    auto begun = doc::SegmentWriter::begin(doc, message_id, sender, start_ms);
    if (!begun) return std::unexpected(std::move(begun.error()));
    open.emplace(std::move(*begun));
  }
  return open->sync(parts);
}

std::expected<void, doc::DocError> finish_segment(const doc::SessionDoc& doc,
                                                  std::optional<doc::SegmentWriter>& open,
                                                  std::string_view message_id, std::string_view sender,
                                                  std::span<const doc::MessagePart> parts, std::int64_t start_ms,
                                                  doc::MessageStatus status) {
  if (!open) {
    auto begun = doc::SegmentWriter::begin(doc, message_id, sender, start_ms);
    if (!begun) return std::unexpected(std::move(begun.error()));
    open.emplace(std::move(*begun));
  }
  doc::SegmentWriter writer = std::move(*open);
  open.reset();
  return std::move(writer).finish(parts, status);
}

rt::Clock::TimePoint next_commit(std::optional<rt::Clock::TimePoint> last, rt::Clock::TimePoint now) {
  if (!last) return now;
  const rt::Clock::TimePoint due = *last + kCommitSpacing;
  return due < now ? now : due;
}

std::string folded_text(std::span<const doc::MessagePart> parts) {
  std::string out;
  bool first = true;
  for (const doc::MessagePart& part : parts) {
    const auto* text = part.as<doc::TextPart>();
    if (!text) continue;
    if (!first) out += '\n';
    out += text->text;
    first = false;
  }
  return out;
}

}  // namespace quarn::engine::run
